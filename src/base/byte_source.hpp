#pragma once
// The body of an upload: bytes whose total size is known before the first one is read, read at
// any offset (a redirect sends the body again from the start). A file on disk is one; an archive
// made on the fly from many files is another.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `capacity` bytes at `offset`; 0 means the end. An error is the text the user sees
  // after "cannot read file: ".
  virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                          std::size_t capacity) const = 0;
  // Whether what was read is still what the source holds, asked once the last byte has been read;
  // fails with the text the user sees after "cannot read file: ".
  virtual std::expected<void, std::string> check_unchanged() const = 0;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};
