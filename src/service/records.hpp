#pragma once
// The service's data records, as the commands return them to the page.
#include <string>

struct LoginData {
  std::string token;
};

// One listed share; the share an upload created has the same three fields.
struct ShareItem {
  std::string code;
  std::string url;
  std::string kind;
  bool operator==(const ShareItem&) const = default;
};
using ShareDataInner = ShareItem;

struct ShareData {
  ShareDataInner share;
};
