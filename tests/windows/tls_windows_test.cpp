// The certificate check on Windows, run by tls_check.py step by step against an HTTPS server on
// the host's loopback whose self-signed certificate is for "localhost". Wine's TLS layer accepts
// any certificate; the program's own check against the system's store must refuse it until it is
// in the store, and then accept it for that host name only. Each step is a process of its own:
// a process reads the system's root store once.
#include <windows.h>
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cstdlib>
#include <string>

#include "service/service_client.hpp"
#include "test_support.hpp"

namespace {

std::string server(const char* host) {
  const char* port = std::getenv("ZORV_TLS_TEST_PORT");
  return port ? std::string("https://") + host + ":" + port : "";
}

void expect_refused(const std::string& base_url) {
  auto list = request_share_list(base_url, "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "network error: error sending request for url (" + base_url + "/api/shares)");
}

class SystemCertificateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server("localhost").empty()) GTEST_SKIP() << "run through tls_check.py";
  }
};

TEST_F(SystemCertificateCheck, Step1UntrustedCertificateIsRefused) {
  expect_refused(server("localhost"));
}

TEST_F(SystemCertificateCheck, Step2AddTheCertificateToTheSystemRootStore) {
  std::string der = read_file_bytes(std::getenv("ZORV_TLS_TEST_CERT"));
  ASSERT_FALSE(der.empty());
  HCERTSTORE root =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(::CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  ::CertCloseStore(root, 0);
}

TEST_F(SystemCertificateCheck, Step3TrustedCertificateIsAcceptedForItsHostNameOnly) {
  auto list = request_share_list(server("localhost"), "tok");
  EXPECT_TRUE(list) << list.error();
  expect_refused(server("127.0.0.1"));
}

}  // namespace
