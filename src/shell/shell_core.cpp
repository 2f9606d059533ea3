#include "shell/shell_core.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/permissions.hpp"
#include "shell/shell_calls.hpp"
#include "shell/shell_windows.hpp"
#include "text/json_text.hpp"

using nlohmann::json;

namespace {

struct ShellCore {
  ShellConfig config;
  ShellProgram program;
  Backend backend;
  ShellWindows windows;
  std::vector<std::string> dropped;   // the files of the last drop, until the page takes them
  std::vector<std::string> arriving;  // paths from outside while more may follow
  std::vector<std::string> arrived;   // paths from outside, until the page takes them
};

// The one core of the process. Never freed: worker threads may still answer while the process
// ends, and their answers must find it.
std::atomic<ShellCore*> g_core = nullptr;

ShellCore& core() { return *g_core.load(); }

// The text of a string member, or nothing when it is absent or of another type.
std::optional<std::string> member_string(std::string_view value_json) {
  if (auto plain = plain_json_string(value_json)) return std::string(*plain);
  json value = json::parse(value_json, nullptr, false);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The page's number in a member's JSON text, or 0 when it is no finite number. The bridge script
// numbers its calls with whole numbers, read here without a JSON reader; any other number is read
// by one. (Whole numbers only: reading a double with from_chars would link the standard library's
// floating-point reader into the Windows program.)
double message_number(std::string_view value_json) {
  std::int64_t whole = 0;
  auto [end, error] =
      std::from_chars(value_json.data(), value_json.data() + value_json.size(), whole);
  if (error == std::errc() && end == value_json.data() + value_json.size())
    return static_cast<double>(whole);
  json value = json::parse(value_json, nullptr, false);
  return value.is_number() && std::isfinite(value.get<double>()) ? value.get<double>() : 0;
}

// What names a call in its answer and events: its number as the page wrote it and its document,
// by which the page's bridge drops what belongs to an earlier document.
std::string call_tag(const PageMessage& message) {
  return "\"call\":" + message.call_json +
         ",\"doc\":" + (message.document ? json_string(*message.document) : "null");
}

void post_event(const std::string& name, const std::string& payload_json, const std::string& tag) {
  std::string message =
      "{\"event\":" + json_string(name) + "," + tag + ",\"payload\":" + payload_json + "}";
  ShellCore& shell = core();
  shell.backend.run_on_ui_thread(
      [&shell, message = std::move(message)] { shell.backend.post_to_page(message); });
}

// A reply function for a call, which may be called from any thread, once.
ReplyFn make_reply(std::string tag, std::function<void(std::string)> answer) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return
      [answered, tag = std::move(tag), answer = std::move(answer)](bool ok, std::string json_text) {
        if (answered->exchange(true)) return;
        answer("{" + tag + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
               json_text + "}");
      };
}

json take(std::vector<std::string>& queue) {
  json paths = json::array();
  for (auto& path : std::exchange(queue, {})) paths.push_back(std::move(path));
  return paths;
}

// The texts the page is handed for `paths`; each refused one is said on standard error.
std::vector<std::string> accepted_paths(const std::vector<OutsidePath>& paths,
                                        std::string* first_refusal = nullptr) {
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    auto text = page_path(path);
    if (text) {
      texts.push_back(std::move(*text));
      continue;
    }
    std::fprintf(stderr, "warning while running Zorv desktop app: a path was left out: %s\n",
                 text.error().c_str());
    if (first_refusal && first_refusal->empty()) *first_refusal = text.error();
  }
  return texts;
}

void hand_over_arrivals() {
  ShellCore& shell = core();
  for (auto& path : std::exchange(shell.arriving, {})) shell.arrived.push_back(std::move(path));
  emit_program_event(kPathsArrivedEvent, "null");
  shell.backend.present();
}

// A picture from the clipboard is kept as a file: a large one takes a while to write and flush
// to disk, so never on the window's thread.
void keep_pasted_picture(const ReplyFn& reply, std::string png) {
  auto keep = [reply, png = std::move(png), keep = core().program.keep_pasted_picture] {
    auto kept = keep(png);
    if (!kept) return reply_error(reply, kept.error());
    reply_clipboard_image(reply, *kept);
  };
  try {
    std::thread(std::move(keep)).detach();
  } catch (const std::system_error& error) {
    reply_error(reply, std::string("cannot keep the pasted picture: ") + error.what());
  }
}

void answer_clipboard(const ReplyFn& reply, ClipboardContent content) {
  if (!content.error.empty()) return reply_error(reply, content.error);
  if (!content.files.empty()) {
    std::string refusal;
    std::vector<std::string> files = accepted_paths(content.files, &refusal);
    if (files.empty() && !refusal.empty()) return reply_error(reply, refusal);
    return reply_clipboard_files(reply, files);
  }
  if (content.png && !content.png->empty())
    return keep_pasted_picture(reply, std::move(*content.png));
  reply_clipboard_nothing(reply);
}

void open_url(const std::string& url, ReplyFn reply) {
  if (!opener_accepts(url)) {
    if (reply) reply_error(reply, opener_refusal_text(url));
    return;
  }
  ShellCore& shell = core();
  shell.backend.run_on_ui_thread([&shell, url, reply] {
    shell.backend.open_url(url, [reply](std::optional<std::string> error) {
      if (!reply) return;
      if (error) return reply_error(reply, *error);
      reply_null(reply);
    });
  });
}

// Runs a granted operation. Dialogs, the opener and the clipboard run from the window's loop,
// never inside the web view's own event: they wait for the user or another program.
void run_shell_operation(ShellOperation operation, const json& args, ReplyFn reply) {
  ShellCore& shell = core();
  Backend& backend = shell.backend;
  switch (operation) {
    case ShellOperation::kWindowClose:
      reply_null(reply);
      return backend.close();
    case ShellOperation::kWindowMinimize:
      backend.minimize();
      return reply_null(reply);
    case ShellOperation::kDialogMessage: {
      std::string kind = string_arg(args, "kind");
      std::string title = string_arg(args, "title");
      MessageDialogRequest request{title.empty() ? shell.config.product_name : title,
                                   string_arg(args, "message"),
                                   kind == "error"     ? MessageDialogRequest::Kind::kError
                                   : kind == "warning" ? MessageDialogRequest::Kind::kWarning
                                                       : MessageDialogRequest::Kind::kInfo};
      return backend.run_on_ui_thread([&backend, request, reply] {
        backend.message_dialog(request, [reply] { reply(true, "true"); });
      });
    }
    case ShellOperation::kDialogOpen:
    case ShellOperation::kDialogSave: {
      FileDialogRequest request{string_arg(args, "title"),
                                operation == ShellOperation::kDialogSave};
      return backend.run_on_ui_thread([&backend, request, reply] {
        backend.file_dialog(request, [reply](auto chosen) {
          if (!chosen) return reply_error(reply, chosen.error());
          if (!*chosen) return reply_null(reply);
          auto text = page_path({**chosen});
          if (!text) return reply_error(reply, text.error());
          reply(true, json_string(*text));
        });
      });
    }
    case ShellOperation::kOpenerOpen:
      return open_url(string_arg(args, "url"), std::move(reply));
    case ShellOperation::kDroppedPaths:
      return reply(true, take(shell.dropped).dump());
    case ShellOperation::kClipboardShareable:
      return backend.run_on_ui_thread([&backend, reply] {
        backend.read_clipboard(
            [reply](ClipboardContent content) { answer_clipboard(reply, std::move(content)); });
      });
    case ShellOperation::kLaunchPaths:
      return reply(true, take(shell.arrived).dump());
    case ShellOperation::kAnnounce:  // answered by route_page_call, which calls the announcer
      return reply_null(reply);
  }
}

}  // namespace

PageMessage decode_page_message(std::string_view text) {
  PageMessage message;
  auto members = json_object_members(text);
  if (!members) return message;
  bool cancel = false;
  for (const auto& member : *members) {
    // The bridge script writes its keys without escapes; any other spelling is read too.
    std::optional<std::string> decoded;
    std::string_view key = member.key.substr(1, member.key.size() - 2);
    if (key.find('\\') != std::string_view::npos) {
      decoded = json_key_text(member.key);
      if (!decoded) continue;
      key = *decoded;
    }
    if (key == "drop") {
      message.kind = PageMessage::Kind::kDrop;
      return message;
    }
    if (key == "command") message.command = member_string(member.value).value_or("");
    if (key == "args") message.args_json = member_string(member.value).value_or("{}");
    if (key == "doc") message.document = member_string(member.value);
    if (key == "call") {
      message.call_json = std::string(member.value);
      message.number = message_number(member.value);
    }
    if (key == "cancel") {
      cancel = true;
      message.number = message_number(member.value);
    }
  }
  message.kind = cancel ? PageMessage::Kind::kCancel : PageMessage::Kind::kCall;
  return message;
}

void start_shell_core(const ShellConfig& config, ShellProgram program, Backend backend) {
  set_announcer(backend.announce);
  g_core = new ShellCore{config, std::move(program), std::move(backend), {}, {}, {}, {}};
}

const ShellConfig& shell_config() { return core().config; }

void run_startup_hook(ShellWindow& main) {
  ShellCore& shell = core();
  shell.windows.windows.emplace_back(shell.config.window.label, &main);
  if (auto started = shell.program.hook(shell.windows); !started)
    stop_with_failure(started.error());
}

PageMessage::Kind receive_page_message(std::string_view text,
                                       std::function<void(std::string envelope)> answer) {
  PageMessage message = decode_page_message(text);
  if (message.kind == PageMessage::Kind::kCancel && message.number != 0)
    cancel_page_call({message.document.value_or(""), message.number});
  if (message.kind != PageMessage::Kind::kCall) return message.kind;
  std::string tag = call_tag(message);
  PageCall call{std::move(message.command),
                std::move(message.args_json),
                make_reply(tag, std::move(answer)),
                [tag](const std::string& name, std::string payload_json) {
                  post_event(name, payload_json, tag);
                },
                {message.document.value_or(""), message.number}};
  route_page_call(std::move(call), core().program, run_shell_operation);
  return PageMessage::Kind::kCall;
}

void emit_program_event(const std::string& name, std::string payload_json) {
  if (g_core.load()) post_event(name, payload_json, "\"call\":null");
}

void paths_dropped(std::vector<OutsidePath> paths) { core().dropped = accepted_paths(paths); }

void paths_arrive(std::vector<OutsidePath> paths) {
  ShellCore& shell = core();
  std::vector<std::string> texts = accepted_paths(paths);
  if (texts.empty()) return shell.backend.present();
  for (auto& text : texts) shell.arriving.push_back(std::move(text));
  shell.backend.restart_timer(kArrivalPauseMs, hand_over_arrivals);
}

void hold_arrivals_open() {
  ShellCore& shell = core();
  if (!shell.arriving.empty()) shell.backend.restart_timer(kArrivalPauseMs, hand_over_arrivals);
}

void open_with_default_handler(const std::string& url) { open_url(url, {}); }
