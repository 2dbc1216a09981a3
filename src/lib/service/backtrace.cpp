/*
 * Keeps, for each thread running inside with_backtraces, a ring of the last 100 traces recorded
 * against exception_ptr identities, and merges them back into one backtrace on request.
 * detail::bind and detail::unbind create and count a thread's table in a registry shared by all
 * threads. is_important walks the current stack with libbacktrace into text, parses that text back
 * into frames and records them; add records a given trace. get and remove gather every record for
 * one failure, oldest first. The rest converts traces to and from human text, RPC values, JSON and
 * s-expressions, and a hook installed at static initialisation sends Backtrace_hook failures to
 * is_important.
 */
#include "service/backtrace.hpp"

#include <cxxabi.h>
#include <errno.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "rpc/jsonrpc.hpp"
#include "stdext/backtrace_hook.hpp"
#include "stdext/sexp.hpp"
#include "stdext/thread_id.hpp"

#ifndef VELKARD_NO_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace Backtrace {
namespace {

// A 101st recording on a thread overwrites its oldest, so a failure's earlier records can vanish
// before they are collected.
constexpr std::size_t ring_size = 100;
// Counts only frames that have a source location, because on_frame increments just for those.
constexpr int max_trace_depth = 64;

// ---- process name ------------------------------------------------------

std::mutex name_mutex;
std::string& name_value() {
  // Evaluated on the first call only; set_my_name replaces the value later under name_mutex.
  static std::string name = program_invocation_short_name;
  return name;
}

// ---- per-thread tables -----------------------------------------------------

struct Slot {
  std::exception_ptr exn;  // identity of the failure the record belongs to
  t backtrace;
};

struct Table {
  std::mutex mutex;
  std::array<Slot, ring_size> slots;
  // Never reset: producer % ring_size is the next slot, and min(producer, ring_size) is how many
  // slots hold records.
  uint64_t producer = 0;  // recordings ever made
};

struct Registry {
  std::mutex mutex;
  // thread id -> (table, number of active with_backtraces of that thread)
  std::unordered_map<int, std::pair<std::shared_ptr<Table>, int>> tables;
  Registry() { tables.reserve(37); }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Null when the calling thread is not inside with_backtraces. The shared_ptr keeps the table alive
// for the caller even if its registry entry is erased meanwhile.
std::shared_ptr<Table> my_table() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tables.find(Thread_id::self());
  if (it == r.tables.end()) return nullptr;
  return it->second.first;
}

void record(Table& table, std::exception_ptr e, t bt) {
  std::lock_guard lock(table.mutex);
  // Example: with producer at 103 this writes slot 3, replacing the record made by recording 3.
  Slot& slot = table.slots[table.producer % ring_size];
  ++table.producer;
  slot.exn = std::move(e);
  slot.backtrace = std::move(bt);
}

// Walks from the newest record back to the oldest one still in the ring. Example: producer 105
// gives oldest 5, so i runs 105 down to 6 and visits slots 4, 3, …, 0, 99, …, 5, all 100 of them.
t collect(Table& table, const std::exception_ptr& e, bool forget) {
  std::vector<t> kept;  // newest first
  {
    std::lock_guard lock(table.mutex);
    uint64_t n = table.producer;
    uint64_t oldest = n > ring_size ? n - ring_size : 0;
    for (uint64_t i = n; i > oldest; --i) {
      Slot& slot = table.slots[(i - 1) % ring_size];
      // Unused and forgotten slots hold a null identity, so they never match, not even a null e.
      if (!slot.exn || slot.exn != e) continue;
      kept.push_back(slot.backtrace);
      if (forget) {
        slot.exn = nullptr;
        slot.backtrace.clear();
      }
    }
  }
  // kept is newest first, so this drops an empty trace only when it is the most recent record.
  if (!kept.empty() && kept.front().empty()) kept.erase(kept.begin());
  t out;
  const t* previous = nullptr;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {  // oldest first
    // Equal traces recorded one after another, for instance the same failure marked twice at one
    // spot, contribute their frames once.
    if (previous && *previous == *it) continue;
    out.insert(out.end(), it->begin(), it->end());
    previous = &*it;
  }
  return out;
}

t no_table() {
  return {frame{my_name(),
                fmt::format("(Thread {} has no backtrace table. Was with_backtraces called?", Thread_id::self()), 0}};
}

// ---- capturing the current trace ---------------------------------------------

#ifndef VELKARD_NO_LIBBACKTRACE
void ignore_error(void*, const char*, int) {}

backtrace_state* trace_state() {
  // Created once with threading enabled; errors are ignored, and a null state makes trace_text
  // return empty text.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

struct Collector {
  std::string text;
  int frames = 0;
};

std::string demangle(const char* name) {
  if (!name) return "?";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Double quotes would break the reading of the line back into a frame.
std::string unquoted(std::string s) {
  for (auto& c : s)
    if (c == '"') c = '\'';
  return s;
}

int on_frame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collector*>(data);
  // Returning 1 stops backtrace_full.
  if (c->frames >= max_trace_depth) return 1;
  if (!filename) return 0;  // no source location: nothing to say about it
  // This shape is what frame_of_line expects: the file is the only quoted piece, followed by
  // exactly two commas. That is why function and file names have their quotes replaced.
  c->text += fmt::format("{} {} in file \"{}\", line {}, pc 0x{:x}\n", c->frames == 0 ? "Raised at" : "Called from",
                         unquoted(demangle(function)), unquoted(filename), lineno, pc);
  ++c->frames;
  return 0;
}
#endif

// noinline keeps this frame on the stack so that skip + 1 removes exactly trace_text itself.
[[gnu::noinline]] std::string trace_text(int skip) {
#ifndef VELKARD_NO_LIBBACKTRACE
  Collector c;
  if (auto* state = trace_state()) backtrace_full(state, skip + 1, on_frame, ignore_error, &c);
  return c.text;
#else
  (void)skip;
  return {};
#endif
}

// ---- reading trace text --------------------------------------------------

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

struct Parse_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

frame frame_of_line(std::string_view line, const std::string& process) {
  try {
    auto pieces = split(line, '"');
    if (pieces.size() != 3) throw Parse_failure(fmt::format("Failed to parse fragment: [{}]", line));
    std::string_view file = pieces[1];
    auto parts = split(pieces[2], ',');
    if (parts.size() != 3) throw Parse_failure(fmt::format("Failed to parse fragment: [{}]", file));
    auto words = split(parts[1], ' ');
    if (words.size() < 3) throw Parse_failure(fmt::format("Failed to parse line: [{}]", parts[1]));
    std::string_view num = words[2];
    int n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // Rejects empty text, overflow and trailing characters such as "12x".
    if (num.empty() || ec != std::errc() || end != num.data() + num.size()) throw Parse_failure("int_of_string");
    return frame{process, std::string(file), n};
  } catch (const std::exception& e) {
    return frame{process, fmt::format("({})", e.what()), 0};
  }
}

// ---- s-expressions -------------------------------------------------------------

std::string sexp_atom(std::string_view s) { return ::Sexp::to_string(::Sexp::t::Atom(std::string(s))); }

// One s-expression; a text that is not one fails as this module's own error.
::Sexp::t read_sexp(std::string_view text) {
  try {
    return ::Sexp::of_string(text);
  } catch (const ::Sexp::Parse_error& e) {
    throw Of_sexp_error(e.what());
  }
}

// Fields may come in any order. Every duplicate and unknown name is gathered before the error is
// raised. Duplicates are reported first, then extra fields, then missing ones.
frame frame_of_sexp_value(const ::Sexp::t& x) {
  if (x.is_atom) throw Of_sexp_error("Backtrace.frame_of_sexp: list needed");
  std::optional<std::string> process, filename;
  std::optional<int> line;
  std::vector<std::string> duplicates, extras;
  for (const auto& field : x.list) {
    if (field.is_atom || field.list.size() != 2 || !field.list[0].is_atom)
      throw Of_sexp_error("Backtrace.frame_of_sexp: (field value) pair needed");
    const std::string& name = field.list[0].atom;
    const ::Sexp::t& value = field.list[1];
    auto atom = [&]() -> const std::string& {
      if (!value.is_atom) throw Of_sexp_error("Backtrace.frame_of_sexp: atom needed for " + name);
      return value.atom;
    };
    if (name == "process") {
      if (process) duplicates.push_back(name);
      process = atom();
    } else if (name == "filename") {
      if (filename) duplicates.push_back(name);
      filename = atom();
    } else if (name == "line") {
      if (line) duplicates.push_back(name);
      const std::string& a = atom();
      int n = 0;
      auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
      // Rejects empty text, overflow and trailing characters, as frame_of_line does.
      if (a.empty() || ec != std::errc() || end != a.data() + a.size())
        throw Of_sexp_error("Backtrace.frame_of_sexp: int_of_string failed for line: " + a);
      line = n;
    } else {
      extras.push_back(name);
    }
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  if (!duplicates.empty()) throw Of_sexp_error("Backtrace.frame_of_sexp: duplicate fields: " + join(duplicates));
  if (!extras.empty()) throw Of_sexp_error("Backtrace.frame_of_sexp: extra fields: " + join(extras));
  std::vector<std::string> missing;
  if (!process) missing.push_back("process");
  if (!filename) missing.push_back("filename");
  if (!line) missing.push_back("line");
  if (!missing.empty())
    throw Of_sexp_error("Backtrace.frame_of_sexp: the following record elements were undefined: " + join(missing));
  return frame{*process, *filename, *line};
}

// Installs the recorder for code below this library (finally and friends).
void hook(std::exception_ptr e) noexcept { is_important(std::move(e)); }
// Runs during static initialisation; the comma expression only gives the variable a value.
[[maybe_unused]] const bool hook_installed = (Backtrace_hook::install(&hook), true);

}  // namespace

namespace detail {

void bind() noexcept {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The first bind on a thread inserts an entry {null, 0}; the count tracks nested with_backtraces
  // calls.
  auto& entry = r.tables[Thread_id::self()];
  if (!entry.first) entry.first = std::make_shared<Table>();
  ++entry.second;
}

void unbind() noexcept {
  auto& r = registry();
  // Declared before the lock guard, so it is destroyed after the lock is released and the table is
  // freed outside the registry lock.
  std::shared_ptr<Table> last;  // freed outside the lock
  std::lock_guard lock(r.mutex);
  auto it = r.tables.find(Thread_id::self());
  if (it == r.tables.end()) return;
  if (--it->second.second == 0) {
    last = std::move(it->second.first);
    r.tables.erase(it);
  }
}

}  // namespace detail

// 1 + skip drops is_important's own frame. Nothing is recorded on an unbound thread. Any exception
// from capturing or parsing is swallowed, so the caller's failure proceeds without its trace.
[[gnu::noinline]] void is_important(std::exception_ptr e, int skip) noexcept {
  if (!e) return;
  try {
    auto table = my_table();
    if (!table) return;
    t bt = frames_of_text(trace_text(1 + skip));
    record(*table, std::move(e), std::move(bt));
  } catch (...) {
    // Out of memory while recording: the failure goes on without its trace.
  }
}

void add(std::exception_ptr e, t backtrace) noexcept {
  if (!e) return;
  try {
    if (auto table = my_table()) record(*table, std::move(e), std::move(backtrace));
  } catch (...) {
  }
}

t get(const std::exception_ptr& e) {
  auto table = my_table();
  if (!table) return no_table();
  // Records stay in place, so a later get or remove sees them again.
  return collect(*table, e, false);
}

t remove(const std::exception_ptr& e) {
  auto table = my_table();
  if (!table) return no_table();
  // Matching slots are cleared as they are read, so a second remove of the same failure returns
  // empty.
  return collect(*table, e, true);
}

void reraise(const std::exception_ptr& old_exn, std::exception_ptr new_exn) {
  // All of old_exn's records are merged first and stored as one record for new_exn; old_exn keeps
  // nothing.
  add(new_exn, remove(old_exn));
  std::rethrow_exception(new_exn);
}

std::string to_string_hum(const t& bt) {
  std::string out;
  const std::size_t n = bt.size();
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format("{}/{} {} {} file {}, line {}\n", i + 1, n, bt[i].process, i == 0 ? "Raised at" : "Called from",
                       bt[i].filename, bt[i].line);
  return out;
}

void set_my_name(std::string name) {
  std::lock_guard lock(name_mutex);
  name_value() = std::move(name);
}

std::string my_name() {
  std::lock_guard lock(name_mutex);
  return name_value();
}

[[gnu::noinline]] std::string current_trace_text(int skip) {
  std::string text = trace_text(skip + 1);
  // The empty asm with a memory clobber follows the call, so trace_text cannot become a tail call
  // that would replace this frame.
  asm volatile("" ::: "memory");  // keeps this frame out of a tail call, so skip counts stay right
  return text;
}

t frames_of_text(std::string_view text) {
  const std::string process = my_name();
  t out;
  for (auto line : split(text, '\n'))
    if (!line.empty()) out.push_back(frame_of_line(line, process));
  return out;
}

Rpc::Value rpc_of_error(const Error& e) {
  Rpc::List files, lines;
  for (const auto& f : e.files) files.push_back(Rpc::Value::String(f));
  for (auto l : e.lines) lines.push_back(Rpc::Value::Int(l));
  return Rpc::Value::Dict({{"error", Rpc::Value::String(e.error)},
                           {"files", Rpc::Value::Enum(std::move(files))},
                           {"lines", Rpc::Value::Enum(std::move(lines))}});
}

Error error_of_rpc(const Rpc::Value& v) {
  if (!v.is(Rpc::Value::Kind::Dict))
    throw Rpc::Failure(fmt::format("Expecting Rpc.Dict, but found '{}'", Rpc::to_string(v)));
  Rpc::Pairs pairs;
  // Keys are lowercased in ASCII, so "Error" and "ERROR" both match "error".
  for (const auto& [k, x] : v.as_dict()) {
    std::string lower = k;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    pairs.emplace_back(std::move(lower), x);
  }
  auto field = [&](std::string_view key) -> const Rpc::Value& {
    for (const auto& [k, x] : pairs)
      if (k == key) return x;
    throw Rpc::Failure(fmt::format("Undefined field: Expecting '{}'", key));
  };
  auto items = [](const Rpc::Value& x) -> const Rpc::List& {
    if (!x.is(Rpc::Value::Kind::Enum))
      throw Rpc::Failure(fmt::format("Expecting Rpc.Enum, but found '{}'", Rpc::to_string(x)));
    return x.as_enum();
  };
  Error e;
  for (const auto& x : items(field("lines"))) e.lines.push_back(Rpc::int64_of_rpc(x));
  for (const auto& x : items(field("files"))) e.files.push_back(Rpc::string_of_rpc(x));
  e.error = Rpc::string_of_rpc(field("error"));
  return e;
}

t of_json(const std::string& process, std::string_view text) {
  Error e = error_of_rpc(Jsonrpc::of_string(text));
  if (e.files.size() != e.lines.size())
    throw Rpc::Failure(fmt::format("Backtrace.of_json: {} files but {} lines", e.files.size(), e.lines.size()));
  t out;
  for (std::size_t i = 0; i < e.files.size(); ++i)
    out.push_back(frame{process, e.files[i], static_cast<int>(e.lines[i])});
  return out;
}

std::string sexp_of_frame(const frame& f) {
  // process and filename go through Sexp atom quoting so that frame_of_sexp can read back names
  // containing spaces or parentheses.
  return fmt::format("((process {}) (filename {}) (line {}))", sexp_atom(f.process), sexp_atom(f.filename), f.line);
}

std::string sexp_of_t(const t& bt) {
  std::string out = "(";
  for (std::size_t i = 0; i < bt.size(); ++i) out += (i ? " " : "") + sexp_of_frame(bt[i]);
  return out + ")";
}

frame frame_of_sexp(std::string_view text) { return frame_of_sexp_value(read_sexp(text)); }

t t_of_sexp(std::string_view text) {
  ::Sexp::t x = read_sexp(text);
  // An empty list reads as an empty backtrace; each item must be a frame as frame_of_sexp_value
  // accepts it.
  if (x.is_atom) throw Of_sexp_error("Backtrace.t_of_sexp: list needed");
  t out;
  for (const auto& item : x.list) out.push_back(frame_of_sexp_value(item));
  return out;
}

}  // namespace Backtrace
