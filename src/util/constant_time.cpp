#include "util/constant_time.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace orlane::util {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of the contents even when the lengths differ.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

}  // namespace orlane::util
