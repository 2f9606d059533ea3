#pragma once
// Whether a program on this machine accepts TCP connections on a port: a connection is tried to
// 127.0.0.1 and to ::1 at once, and closed as soon as it is made, without a byte sent.
#include <chrono>
#include <cstdint>

// True when either address accepts within `limit`; false when both refuse, cannot be reached or
// stay silent that long.
bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);
