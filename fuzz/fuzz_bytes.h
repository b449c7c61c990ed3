#pragma once
// Reads typed values from fuzz bytes; past the end every read gives zeros.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace Fuzz {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  template <typename Value>
  Value Take() {
    Value value{};
    const std::size_t count = std::min(sizeof value, m_size - m_at);
    if (count) std::memcpy(&value, m_data + m_at, count);
    m_at += count;
    return value;
  }
  // A text of up to 255 bytes; its storage lives as long as this reader.
  const char* TakeText() {
    const std::size_t wanted = Take<std::uint8_t>();
    const std::size_t length = std::min(wanted, m_size - m_at);
    m_texts.emplace_back(reinterpret_cast<const char*>(m_data + m_at), length);
    m_at += length;
    return m_texts.back().c_str();
  }
  bool Empty() const { return m_at >= m_size; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
  std::deque<std::string> m_texts;
};

}  // namespace Fuzz
