#pragma once
// The process's resident memory, from /proc/self/status, for checks that uploads stream.
#include <fstream>
#include <string>

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
inline long long process_memory_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// Resets the peak (VmHWM) to the current resident size; false when the kernel refuses.
inline bool reset_peak_memory() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}
