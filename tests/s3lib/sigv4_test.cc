// The signer against the worked examples AWS publishes for header-based Signature Version 4
// (examplebucket, 20130524, us-east-1), and the signed request the library builds. The fake
// server's verifier checks every request kind on the wire.
#include <gtest/gtest.h>

#include <string>

#include "request.h"
#include "sigv4.h"

namespace {

constexpr const char *kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char *kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char *kDate = "20130524T000000Z";

struct published_example {
  const char *name;
  const char *method;
  const char *uri;
  const char *query;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  const char *payload_hash;
  const char *signed_headers;
  const char *signature;
};

TEST(Sigv4, MatchesAwsPublishedExamples) {
  const std::string empty(vorlan_s3::kEmptyPayloadSha256);
  const std::string welcome = vorlan_s3::sha256_hex("Welcome to Amazon S3.");
  const published_example examples[] = {
      {"PUT object",
       "PUT",
       "/test%24file.text",
       "",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       welcome.c_str(),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"list objects",
       "GET",
       "/",
       "max-keys=2&prefix=J",
       {},
       empty.c_str(),
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const published_example &example : examples) {
    SCOPED_TRACE(example.name);
    vorlan_s3::signing_input input;
    input.method = example.method;
    input.canonical_uri = example.uri;
    input.canonical_query = example.query;
    input.headers = example.extra_headers;
    input.headers.emplace_back("Host", "examplebucket.s3.amazonaws.com");
    input.headers.emplace_back("x-amz-date", kDate);
    input.headers.emplace_back("x-amz-content-sha256", example.payload_hash);
    input.payload_hash = example.payload_hash;
    input.access_key_id = kKeyId;
    input.secret_access_key = kSecret;
    input.region = "us-east-1";
    input.amz_date = kDate;
    EXPECT_EQ(vorlan_s3::sigv4_authorization(input),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                          "s3/aws4_request,SignedHeaders=") +
                  example.signed_headers + ",Signature=" + example.signature);
  }
}

std::string header_value(const vorlan_s3::http_request &request, const std::string &name) {
  for (const std::string &header : request.headers) {
    if (header.compare(0, name.size() + 2, name + ": ") == 0) return header.substr(name.size() + 2);
  }
  return "<absent>";
}

// The library's own request for the published GET example: same path, same signed headers,
// same signature, and nothing a front end rewrites is signed.
TEST(Sigv4, LibraryRequestCarriesThePublishedSignature) {
  vorlan_s3::request_plan plan;
  plan.protocol = S3ProtocolHTTPS;
  plan.uri_style = S3UriStyleVirtualHost;
  plan.host = "s3.amazonaws.com";
  plan.bucket = "examplebucket";
  plan.key = "test.txt";
  plan.access_key_id = kKeyId;
  plan.secret_access_key = kSecret;
  plan.signed_headers.emplace_back("Range", vorlan_s3::range_header_value(0, 10));
  plan.unsigned_headers.emplace_back("Cache-Control", "no-cache");
  plan.now = 1369353600;  // 2013-05-24T00:00:00Z
  vorlan_s3::http_request request;
  ASSERT_EQ(vorlan_s3::build_http_request(plan, &request), S3StatusOK);
  EXPECT_EQ(request.url, "https://examplebucket.s3.amazonaws.com/test.txt");
  EXPECT_EQ(header_value(request, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
            "aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,Signature="
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(header_value(request, "x-amz-content-sha256"), vorlan_s3::kEmptyPayloadSha256);
}

// An empty secret key is no secret key: the token goes as a bearer token, unsigned.
TEST(Sigv4, EmptySecretKeyMeansABearerToken) {
  vorlan_s3::request_plan plan;
  plan.host = "127.0.0.1:9000";
  plan.bucket = "b";
  plan.key = "k";
  plan.access_key_id = "proj-1";
  plan.secret_access_key = "";
  plan.security_token = "TOK";
  vorlan_s3::http_request request;
  ASSERT_EQ(vorlan_s3::build_http_request(plan, &request), S3StatusOK);
  EXPECT_EQ(header_value(request, "Authorization"), "Bearer TOK");
  EXPECT_EQ(header_value(request, "x-goog-project-id"), "proj-1");
}

}  // namespace
