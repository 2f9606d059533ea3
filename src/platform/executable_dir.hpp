#pragma once
#include <expected>
#include <filesystem>
#include <string>

// The folder that holds the running executable, or the system's description of the failure.
std::expected<std::filesystem::path, std::string> executable_dir();
