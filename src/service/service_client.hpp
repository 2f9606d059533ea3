#pragma once
// The service's three requests. Each makes one HTTP exchange at `base_url` + path, decodes the
// answer strictly as an envelope whatever its status, and resolves it into the data or the error
// text the user sees: "network error: ...", "parse error: ...", "empty data in successful
// response", the service's own error text, or "unknown API error".
#include <expected>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "service/http_exchange.hpp"
#include "service/records.hpp"

// POST /api/login with {"email":...,"password":...}.
std::expected<LoginData, std::string> request_login(const std::string& base_url,
                                                    const std::string& email,
                                                    const std::string& password,
                                                    const HttpOptions& limits = {});

// GET /api/shares with the bearer token.
std::expected<std::vector<ShareItem>, std::string> request_share_list(
    const std::string& base_url, const std::string& token, const HttpOptions& limits = {});

// POST /api/shares with the bearer token and a one-part multipart form holding `file` (a file,
// or an archive made as it is sent) streamed from disk, under `file_name`; `progress` (may be
// empty) hears how much of the file has gone out, and `cancelled` (may be empty) stops the upload
// while it is sent.
std::expected<ShareData, std::string> request_file_share(
    const std::string& base_url, const std::string& token, const std::string& file_name,
    const ByteSource& file, const HttpOptions& limits = {}, UploadProgress progress = {},
    UploadCancelled cancelled = {});
