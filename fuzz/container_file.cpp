// Container files. The first input byte picks what the rest is:
//   0: the file itself (header values, then a read with the right key);
//   1: a header text up to its "------" line and a plaintext body, which the target
//      encrypts and signs with its own key, so the reader gets past the signature;
//   2: a body for the decompressor alone, under a small ceiling.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/container_file.h"
#include "common/encrypted_container.h"
#include "common/tests/container_keys.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

using namespace Velqa::EncryptedContainer;
using Bytes = std::vector<unsigned char>;

namespace {

struct ContainerMachine {
  Platform::Testing::TempSystemRoot root;
  ContainerKeys::KeyPair keys = ContainerKeys::MakeKeyPair();
  std::filesystem::path host = root.DriveC() / "ProgramData" / "fuzz.rdf";
  std::string path = "C:\\ProgramData\\fuzz.rdf";

  void Put(const Bytes& bytes) const {
    std::ofstream(host, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// Every failure of the reader is an exception of the runtime kind (system errors included).
template <typename Action>
bool Succeeds(Action action) {
  try {
    action();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

TARVEX_FUZZ_TARGET(container_file) {
  static ContainerMachine machine;
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      machine.Put(rest);
      ContainerFile file(machine.path);
      Succeeds([&] { file.GetVersionNumber(); });
      Bytes content;
      if (Succeeds([&] { content = ContainerFile(machine.path).GetData(machine.keys.publicKey); }))
        FUZZ_CHECK(!content.empty(), "an empty content was handed out");
      return 0;
    }
    case 1: {
      // The header: up to the end of the first line that starts with "------".
      const std::string text(rest.begin(), rest.end());
      std::size_t split = text.size();
      for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = text.find('\n', line);
        if (text.compare(line, 6, "------") == 0) {
          split = end == std::string::npos ? text.size() : end + 1;
          break;
        }
        line = end == std::string::npos ? text.size() : end + 1;
      }
      Bytes file(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split));
      Bytes body(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());
      const Bytes plain = body;
#ifdef TARVEX_LIBFUZZER
      // Bodies that unpack towards the ceiling are slow to try; the corpus keeps one.
      try {
        Bytes probe = plain;
        Compression(1 << 20).Decompress(probe);
      } catch (const std::system_error& e) {
        const std::string_view what = e.what();
        if (what.find("exceed") != what.npos || what.find("too much memory") != what.npos) return 0;
      }
#endif
      EncryptedContainer signer(machine.keys.privateKey, machine.keys.publicKey);
      signer.Encrypt(body);
      file.insert(file.end(), body.begin(), body.end());
      Bytes signature;
      signer.Sign(file, signature);
      file.push_back('\r');
      file.push_back('\n');
      file.insert(file.end(), signature.begin(), signature.end());
      machine.Put(file);

      Bytes content;
      if (!Succeeds([&] { content = ContainerFile(machine.path).GetData(machine.keys.publicKey); })) return 0;
      FUZZ_CHECK(!content.empty(), "an empty content was handed out");
      // With every header line ended by CR LF the body starts where it was put:
      // the content is the plaintext, unpacked unless "Compression" says "none".
      bool clean = split > 0 && text[split - 1] == '\n';
      for (std::size_t i = 0; clean && i < split; ++i)
        clean = text[i] != '\n' || (i > 0 && text[i - 1] == '\r');
      if (!clean) return 0;
      std::string compression;
      const bool none = Succeeds([&] { compression = ContainerFile(machine.path).GetValue("Compression"); }) &&
                        compression.find("none") != std::string::npos;
      Bytes expected = plain;
      FUZZ_CHECK(none || Succeeds([&] { Compression().Decompress(expected); }), "a body that does not unpack was read");
      FUZZ_CHECK(content == expected, "the content differs from what was signed");
      return 0;
    }
    default: {
      Bytes bytes = rest;
      Succeeds([&] { Compression(1 << 20).Decompress(bytes); });
      FUZZ_CHECK(bytes.size() <= (1 << 20), "output past the ceiling");
      return 0;
    }
  }
}
