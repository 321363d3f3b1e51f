// The signed request the library builds against the worked GET example AWS publishes for
// header-based Signature Version 4 (examplebucket, 20130524, us-east-1). The fake server's
// verifier checks every request kind on the wire.
#include <gtest/gtest.h>

#include <string>

#include "request.h"
#include "sigv4.h"

namespace {

constexpr const char *kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char *kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string header_value(const vorlan_s3::http_request &request, const std::string &name) {
  for (const std::string &header : request.headers)
    if (header.compare(0, name.size() + 2, name + ": ") == 0) return header.substr(name.size() + 2);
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

}  // namespace
