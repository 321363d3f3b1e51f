// The signer against the worked examples AWS publishes for header-based Signature Version 4
// (examplebucket, 20130524, us-east-1), and the signed request the library builds.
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
      {"GET object with range",
       "GET",
       "/test.txt",
       "",
       {{"Range", "bytes=0-9"}},
       empty.c_str(),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/test%24file.text",
       "",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       welcome.c_str(),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       "GET",
       "/",
       "lifecycle=",
       {},
       empty.c_str(),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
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

TEST(Sigv4, CanonicalFormTrimsAndCollapsesHeaderValues) {
  vorlan_s3::signing_input input;
  input.method = "GET";
  input.canonical_uri = "/";
  input.headers = {{"X-Amz-Meta-A", "  two   words  "}, {"host", "h"}, {"x-amz-meta-a", "b"}};
  input.payload_hash = vorlan_s3::kEmptyPayloadSha256;
  EXPECT_EQ(vorlan_s3::sigv4_canonical_request(input),
            "GET\n/\n\nhost:h\nx-amz-meta-a:two words,b\n\nhost;x-amz-meta-a\n" +
                std::string(vorlan_s3::kEmptyPayloadSha256));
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

// Which authentication the credentials choose, and that a token only travels where it should.
TEST(Sigv4, CredentialsChooseTheAuthentication) {
  struct row {
    const char *name;
    const char *key_id;
    const char *secret;
    const char *token;
    const char *authorization_prefix;  // "<absent>" for none
    const char *project;
    const char *security_token;
  } rows[] = {
      {"secret signs", "AK", "SK", nullptr, "AWS4-HMAC-SHA256 Credential=AK/", "<absent>",
       "<absent>"},
      {"secret and token sign and carry the token", "AK", "SK", "TOK",
       "AWS4-HMAC-SHA256 Credential=AK/", "<absent>", "TOK"},
      {"token alone is a bearer", nullptr, nullptr, "TOK", "Bearer TOK", "<absent>", "<absent>"},
      {"key id alone is the project", "proj-1", nullptr, nullptr, "<absent>", "proj-1", "<absent>"},
      {"bearer with project", "proj-1", "", "TOK", "Bearer TOK", "proj-1", "<absent>"},
      {"nothing is anonymous", nullptr, nullptr, nullptr, "<absent>", "<absent>", "<absent>"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vorlan_s3::request_plan plan;
    plan.host = "127.0.0.1:9000";
    plan.bucket = "b";
    plan.key = "k";
    plan.access_key_id = r.key_id;
    plan.secret_access_key = r.secret;
    plan.security_token = r.token;
    vorlan_s3::http_request request;
    ASSERT_EQ(vorlan_s3::build_http_request(plan, &request), S3StatusOK);
    std::string authorization = header_value(request, "Authorization");
    EXPECT_EQ(authorization.substr(0, std::string(r.authorization_prefix).size()),
              r.authorization_prefix);
    EXPECT_EQ(header_value(request, "x-goog-project-id"), r.project);
    EXPECT_EQ(header_value(request, "x-amz-security-token"), r.security_token);
    EXPECT_EQ(header_value(request, "Host"), "127.0.0.1:9000");
    if (r.secret && r.secret[0]) {
      EXPECT_NE(authorization.find("/us-east-1/s3/aws4_request"), std::string::npos);
      EXPECT_NE(authorization.find("x-amz-security-token") != std::string::npos,
                r.token == nullptr);
    }
  }
}

}  // namespace
