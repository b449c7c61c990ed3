#pragma once
// Cryptography of container files: AES-256-GCM with a key taken from the public-key
// text, and SHA-256 signatures with PEM keys.

#include <string>
#include <vector>

namespace Velqa::EncryptedContainer {

class IEncryptedContainer {
 public:
  virtual ~IEncryptedContainer() = default;
  // In place: plaintext becomes IV (16) ‖ ciphertext ‖ tag (16).
  virtual void Encrypt(std::vector<unsigned char>& data) = 0;
  // In place: IV ‖ ciphertext ‖ tag becomes the plaintext; fails as a whole on a bad tag.
  virtual void Decrypt(std::vector<unsigned char>& data) = 0;
  // A signature never containing CR LF, which separates it from the signed data.
  virtual void Sign(const std::vector<unsigned char>& data, std::vector<unsigned char>& signature) = 0;
  virtual bool Verify(const std::vector<unsigned char>& data, const std::vector<unsigned char>& signature) = 0;
};

class EncryptedContainer : public IEncryptedContainer {
 public:
  explicit EncryptedContainer(std::string publicKey);
  EncryptedContainer(std::string privateKey, std::string publicKey);

  void Encrypt(std::vector<unsigned char>& data) override;
  void Decrypt(std::vector<unsigned char>& data) override;
  void Sign(const std::vector<unsigned char>& data, std::vector<unsigned char>& signature) override;
  bool Verify(const std::vector<unsigned char>& data, const std::vector<unsigned char>& signature) override;

 private:
  std::vector<unsigned char> GetSymmetricKey() const;

  std::string m_privateKey;
  std::string m_publicKey;
};

}  // namespace Velqa::EncryptedContainer
