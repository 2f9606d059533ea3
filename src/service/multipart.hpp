#pragma once
// The upload's multipart form (RFC 7578): one part named "file" with a file name and no content
// type of its own. The body is the head, the file's bytes unchanged, then the tail.
#include <string>
#include <string_view>

// A fresh random boundary that cannot plausibly occur in a file.
std::string new_multipart_boundary();

// The file name as it stands between the quotes of the part's header: `"` as %22, CR as %0D and
// LF as %0A, as browsers write it.
std::string quoted_form_file_name(std::string_view file_name);

std::string multipart_head(std::string_view boundary, std::string_view file_name);
std::string multipart_tail(std::string_view boundary);
std::string multipart_content_type(std::string_view boundary);
