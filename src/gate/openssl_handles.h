#pragma once
// Owning handles for the OpenSSL objects this folder uses. Private to codesign's sources.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace tessary::gate {

// Owning handles of OpenSSL objects, each freed by its own function.
struct OpenSsl {
  OpenSsl() = delete;

  template <auto Free>
  struct Deleter {
    template <typename T>
    void operator()(T* p) const {
      Free(p);
    }
  };

  using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
  using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
  using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
  using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
  using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
  using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
  using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

  static void freeCertStack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
  using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStack>>;
  // A stack whose certificates belong to someone else.
  static void freeBorrowedCertStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
  using BorrowedCertStack = std::unique_ptr<STACK_OF(X509), Deleter<freeBorrowedCertStack>>;
};

}  // namespace tessary::gate
