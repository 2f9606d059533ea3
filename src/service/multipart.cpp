#include "service/multipart.hpp"

#include <random>

std::string new_multipart_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device entropy;
  std::string boundary = "zorv-";
  for (int i = 0; i < 32; ++i) boundary += kHex[entropy() % 16];
  return boundary;
}

std::string quoted_form_file_name(std::string_view file_name) {
  std::string quoted;
  quoted.reserve(file_name.size());
  for (char c : file_name) {
    switch (c) {
      case '"':
        quoted += "%22";
        break;
      case '\r':
        quoted += "%0D";
        break;
      case '\n':
        quoted += "%0A";
        break;
      default:
        quoted += c;
    }
  }
  return quoted;
}

std::string multipart_head(std::string_view boundary, std::string_view file_name) {
  std::string head = "--";
  head.append(boundary);
  head += "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"";
  head += quoted_form_file_name(file_name);
  head += "\"\r\n\r\n";
  return head;
}

std::string multipart_tail(std::string_view boundary) {
  std::string tail = "\r\n--";
  tail.append(boundary);
  tail += "--\r\n";
  return tail;
}

std::string multipart_content_type(std::string_view boundary) {
  std::string type = "multipart/form-data; boundary=";
  type.append(boundary);
  return type;
}
