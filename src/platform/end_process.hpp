#pragma once
// Ends the process at once with `status`, after flushing standard output and error. Commands may
// still run on other threads; nothing waits for them and no exit handlers run.
[[noreturn]] void end_process(int status);
