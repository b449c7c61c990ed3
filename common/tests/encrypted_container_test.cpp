/*
 * Tests EncryptedContainer, which seals byte buffers in place and signs or verifies data using key
 * text. A writer built from private and public key text encrypts and signs; a reader built from
 * public key text alone decrypts and verifies. The tests check that sealing grows the buffer by a
 * fixed amount and differs on every call, that any changed byte or another key makes decryption
 * fail with one message, how malformed key text and short buffers are reported, and that
 * signatures verify only with their own key. ContainerKeys supplies fresh key pairs, and ErrorOf
 * turns a thrown error into its message.
 */
#include "common/encrypted_container.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testing/error_of.h"
#include "common/tests/container_keys.h"

using SealedContainer = Velqa::EncryptedContainer::EncryptedContainer;
using Velqa::Testing::ErrorOf;
using Bytes = std::vector<unsigned char>;


TEST(EncryptedContainer, EncryptDecryptRoundTripWithFreshIvs) {
  const auto keys = ContainerKeys::MakeKeyPair();
  SealedContainer writer(keys.privateKey, keys.publicKey);
  SealedContainer reader(keys.publicKey);
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
  Bytes first = plain, second = plain;
  writer.Encrypt(first);
  writer.Encrypt(second);
  // Sealing adds 32 bytes, so the nine plain bytes become 41.
  EXPECT_EQ(first.size(), plain.size() + 32);
  EXPECT_NE(first, second) << "a fresh IV every time";
  reader.Decrypt(first);
  EXPECT_EQ(first, plain);

  // Any flipped byte (IV, ciphertext, tag) fails as a whole; so does another key's text.
  for (size_t index : {size_t{0}, size_t{16}, second.size() - 1}) {
    Bytes damaged = second;
    damaged[index] ^= 0x01;
    // Whichever position is flipped, the failure comes at the final step with the same message.
    EXPECT_EQ(ErrorOf([&] { reader.Decrypt(damaged); }), "Can't final decryption") << index;
  }
  // The key comes from the text after the first line feed; P-256 keys share that
  // prefix, so another key text is made up here.
  SealedContainer stranger("-----BEGIN-----\nABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  Bytes copy = second;
  EXPECT_EQ(ErrorOf([&] { stranger.Decrypt(copy); }), "Can't final decryption");
  // A buffer of exactly 32 bytes holds no more than the sealing overhead and is refused by its
  // length before any decryption.
  Bytes tiny(32, 0);
  EXPECT_EQ(ErrorOf([&] { reader.Decrypt(tiny); }), "Invalid length if data buffer");
}

TEST(EncryptedContainer, KeyTextRules) {
  Bytes data = {1, 2, 3};
  // Neither text has anything after a first line feed, so Encrypt finds no key at all.
  EXPECT_EQ(ErrorOf([&] { SealedContainer("no line feed").Encrypt(data); }),
            "Public key format invalid: Please define public key");
  EXPECT_EQ(ErrorOf([&] { SealedContainer("").Encrypt(data); }),
            "Public key format invalid: Please define public key");
  Bytes sealed(40, 0);
  // Here a key part exists after the line feed but is too short, which Decrypt reports with a
  // different message.
  EXPECT_EQ(ErrorOf([&] { SealedContainer("header\nshort").Decrypt(sealed); }),
            "Public key length invalid: Please define public key");
}

TEST(EncryptedContainer, SignaturesVerifyAndNeverHoldLineSeparators) {
  const auto keys = ContainerKeys::MakeKeyPair();
  SealedContainer signer(keys.privateKey, keys.publicKey);
  const Bytes data(1000, 'x');
  Bytes first, second;
  for (int i = 0; i < 50; ++i) {
    signer.Sign(data, first);
    // Every pair of adjacent bytes in each of fifty signatures is checked for a carriage return
    // followed by a line feed.
    for (size_t j = 0; j + 1 < first.size(); ++j) ASSERT_FALSE(first[j] == '\r' && first[j + 1] == '\n');
  }
  signer.Sign(data, second);
  // first holds the fiftieth signature; it differs from the next one over the same data, yet both
  // verify below.
  EXPECT_NE(first, second);
  SealedContainer verifier(keys.publicKey);
  EXPECT_TRUE(verifier.Verify(data, first));
  EXPECT_TRUE(verifier.Verify(data, second));
  // A signature checked against another pair's public key gives false rather than an error.
  EXPECT_FALSE(SealedContainer(ContainerKeys::MakeKeyPair().publicKey).Verify(data, first));

  EXPECT_EQ(ErrorOf([&] { verifier.Verify({}, first); }), "Verify: buffer is empty");
  EXPECT_EQ(ErrorOf([&] { verifier.Verify(data, {}); }), "Verify: signature is empty");
  // A container made from public key text alone cannot sign; rfind at position 0 checks that the
  // message starts with this prefix, whatever follows it.
  EXPECT_EQ(ErrorOf([&] { verifier.Sign(data, first); }).rfind("Can't write BIO private key for signature: ", 0), 0u);
}
