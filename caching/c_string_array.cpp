/*
 * Packs a list of texts and its pointer array into one allocation: a Block owning the moved-in
 * strings comes first, padded to pointer alignment, and the char* array follows.
 * ReleaseCStringArray steps back kHeaderSize bytes from the array pointer to destroy the Block and
 * free the whole allocation.
 */
#include "caching/c_string_array.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace Velqa::Caching {
namespace {

struct Block {
  std::vector<std::string> texts;
};

// The pointers start right behind the list, aligned for pointers.
constexpr std::size_t kHeaderSize = (sizeof(Block) + alignof(char*) - 1) / alignof(char*) * alignof(char*);

}  // namespace

CStringArray MakeCStringArray(std::vector<std::string> texts) {
  const std::size_t count = texts.size();
  // With zero texts the allocation still holds the header, so the returned array pointer is never
  // null.
  void* raw = ::operator new(kHeaderSize + count * sizeof(char*));
  std::memset(raw, 0, kHeaderSize + count * sizeof(char*));
  auto* block = new (raw) Block{std::move(texts)};
  auto** strings = reinterpret_cast<char**>(static_cast<std::byte*>(raw) + kHeaderSize);
  for (std::size_t i = 0; i < count; ++i) strings[i] = block->texts[i].data();
  return {0, strings, count, &ReleaseCStringArray};
}

void ReleaseCStringArray(char** strings, std::uint64_t) {
  if (!strings) return;
  void* raw = reinterpret_cast<std::byte*>(strings) - kHeaderSize;
  static_cast<Block*>(raw)->~Block();
  ::operator delete(raw);
}

}  // namespace Velqa::Caching
