#include "models/chunked_download.h"

#include <mutex>
#include <semaphore>
#include <vector>

#include "net/http_client.h"
#include "util/guarded.h"
#include "util/runtime.h"
#include "util/text.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kEmitInterval = 250ms;

// Chunk buffers, one per slot at most: a buffer goes back here before its
// slot is given back, so at most 16 of them ever exist for a file.
class BufferPool {
 public:
  std::vector<char> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<char> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give_back(std::vector<char> buffer) {
    buffer.clear();  // keeps its capacity
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<char>> free_;  // guarded by mutex_
};

// What the chunk tasks of one file share.
struct FileShared {
  std::shared_ptr<net::HttpClient> client;
  std::string url;
  fs::path partial;
  fs::path state_path;
  std::string file_name;
  std::uint64_t size;
  TransferContext ctx;
  std::unique_ptr<WritableFile> file;  // the partial file; writes go to their own offsets
  std::atomic<std::uint64_t> file_counter{0};
  Guarded<ChunkState> state;
  Guarded<std::monostate> write_lock;
  std::counting_semaphore<kChunkSlots> slots{kChunkSlots};
  Guarded<TransferClock::time_point> last_emit{TransferClock::now() - 1s};
  BufferPool buffers;
};

// A chunk task's slot and the buffer that comes with it: both are given back
// once the chunk's bytes are written (the flush and the record follow without
// them), or when the task ends.
class Slot {
 public:
  explicit Slot(FileShared& f) : f_(&f), buffer_(f.buffers.take()) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  std::vector<char>& buffer() { return buffer_; }
  void release() {
    if (!held_) return;
    held_ = false;
    f_->buffers.give_back(std::move(buffer_));
    f_->slots.release();
  }

 private:
  FileShared* f_;
  std::vector<char> buffer_;
  bool held_ = true;
};

}  // namespace

bool content_range_matches(const std::optional<std::string>& value, const ChunkRange& range) {
  if (!value) return false;
  std::string_view v = text::trim_ascii(*value);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto first = text::parse_u64(v.substr(0, dash));
  const auto last = text::parse_u64(v.substr(dash + 1, slash - dash - 1));
  return first && last && *first == range.start && *last == range.end;
}

namespace {

void maybe_emit(FileShared& f) {
  bool emit = false;
  {
    auto lock = f.last_emit.lock();
    if (lock.poisoned()) return;
    const auto now = TransferClock::now();
    if (now - *lock >= kEmitInterval) {
      *lock = now;
      emit = true;
    }
  }
  if (emit) publish_file_progress(f.ctx, f.file_name, f.file_counter.load());
}

// Writes the chunk at its offset, gives the slot back (the next chunk's
// request need not wait for the disk), makes the chunk durable, and only
// then records it. A chunk that cannot be recorded fails the task.
Status write_chunk(FileShared& f, std::uint64_t index, const ChunkRange& range, Slot& slot) {
  const std::vector<char>& buffer = slot.buffer();
  {
    auto lock = f.write_lock.lock();
    if (lock.poisoned()) return err("Write lock poisoned");
    if (Status w = f.file->write_at(range.start, std::string_view(buffer.data(), buffer.size())); !w) {
      return err("Write failed: " + w.error());
    }
  }
  slot.release();
  // Outside the write lock so that the tasks' flushes overlap.
  if (Status synced = f.file->sync(); !synced) return err("Write failed: " + synced.error());
  auto state = f.state.lock();
  if (state.poisoned()) return {};
  state->completed.insert(index);
  if (Status saved = save_chunk_state(f.state_path, *state, *f.ctx.files); !saved) {
    state->completed.erase(index);
    return err("Failed to record chunk " + std::to_string(index) + " of " + f.file_name + ": " + saved.error());
  }
  return {};
}

Status run_chunk(FileShared& f, std::uint64_t index) {
  Slot slot(f);
  const ChunkRange range = chunk_range(index, f.size);
  const std::uint64_t length = range.length();
  std::vector<char>& buffer = slot.buffer();
  buffer.reserve(length);
  std::string last_message;
  for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
    if (f.ctx.cancelled()) return err(std::string(kCancelled));
    buffer.clear();
    std::uint64_t got = 0;
    int status = 0;
    bool cancelled = false;
    std::optional<std::string> refused;

    net::HttpRequest request;
    request.url = f.url;
    request.headers.emplace_back("range", "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end));
    request.keep_going = [&f] { return !f.ctx.cancelled(); };  // a stalled transfer still sees the cancel
    const auto on_head = [&](const net::HttpHead& head) {
      status = head.status;
      if (!head.success()) return false;
      // A 200 carries the file from its first byte: right only for the chunk that starts there.
      if (status == 200 && range.start != 0) {
        refused = "Range ignored for " + f.file_name + " (asked for bytes " + std::to_string(range.start) + "-" +
                  std::to_string(range.end) + ", got the whole file)";
        return false;
      }
      if (status == 206 && !content_range_matches(head.header("content-range"), range)) {
        refused = "Wrong range for " + f.file_name + " (asked for bytes " + std::to_string(range.start) + "-" +
                  std::to_string(range.end) + ", got " + head.header("content-range").value_or("no content-range") +
                  ")";
        return false;
      }
      return true;
    };
    const auto on_data = [&](std::string_view piece) {
      if (f.ctx.cancelled()) {
        cancelled = true;
        return false;
      }
      got += piece.size();
      const std::size_t room = static_cast<std::size_t>(length - buffer.size());
      buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
      f.file_counter.fetch_add(piece.size());
      f.ctx.received->fetch_add(piece.size());
      maybe_emit(f);
      return got <= length;  // past the chunk's end: a short-chunk failure, no need to read on
    };
    const net::HttpOutcome outcome = f.client->stream(request, on_head, on_data);
    if (outcome.aborted && f.ctx.cancelled()) cancelled = true;
    const bool complete =
        outcome.head && outcome.head->success() && !refused && !outcome.error && got == length && !cancelled;
    if (!complete) {
      f.file_counter.fetch_sub(got);
      f.ctx.received->fetch_sub(got);
    }
    if (cancelled) return err(std::string(kCancelled));
    if (complete) return write_chunk(f, index, range, slot);

    if (!outcome.head) {
      last_message = "Network error for " + f.file_name + ": " + outcome.error.value_or("no answer");
    } else if (!outcome.head->success()) {
      last_message = "HTTP " + net::status_text(outcome.head->status) + " while downloading " + f.file_name;
    } else if (refused) {
      last_message = *refused;
    } else if (outcome.error) {
      last_message = "Read error for " + f.file_name + ": " + *outcome.error;
    } else {
      last_message = "Short chunk for " + f.file_name + " (expected " + std::to_string(length) + ", got " +
                     std::to_string(got) + ")";
    }
    runtime::sleep_unless(std::chrono::milliseconds(attempt * 500 + 500), *f.ctx.cancel);
  }
  return err(last_message);
}

// Makes sure the partial file exists at full length. A partial file that is
// re-created starts with no chunks recorded, and the emptied state is on disk
// before the file is touched: a crash at any step, or a failed save, never
// leaves recorded chunks beside bytes that are not theirs.
Status prepare_partial(FileShared& f) {
  std::error_code ec;
  const auto length = fs::file_size(f.partial, ec);
  if (!ec && length == f.size && fs::is_regular_file(f.partial, ec)) return {};
  {
    auto state = f.state.lock();
    state->completed.clear();
    if (Status saved = save_chunk_state(f.state_path, *state, *f.ctx.files); !saved) {
      return err("Failed to save the download state of " + f.file_name + ": " + saved.error());
    }
  }
  auto file = f.ctx.files->create(f.partial);
  if (!file) return err("Failed to create " + f.partial.string() + ": " + file.error());
  if (Status sized = (*file)->set_length(f.size); !sized) {
    return err("Not enough disk space for " + f.file_name + ": " + sized.error());
  }
  return {};
}

}  // namespace

Status download_file_chunked(const std::shared_ptr<net::HttpClient>& client, const std::string& url,
                             const fs::path& partial, const fs::path& state_path, std::uint64_t size,
                             std::string_view file_name, const TransferContext& ctx) {
  auto f = std::make_shared<FileShared>();
  f->client = client;
  f->url = url;
  f->partial = partial;
  f->state_path = state_path;
  f->file_name = std::string(file_name);
  f->size = size;
  f->ctx = ctx;
  *f->state.lock() = load_chunk_state(state_path, size);
  if (Status ready = prepare_partial(*f); !ready) return ready;
  auto opened = ctx.files->open_existing(partial);
  if (!opened) return err("Failed to open " + partial.string() + ": " + opened.error());
  f->file = std::move(*opened);

  const std::uint64_t chunks = chunk_count(size);
  std::uint64_t already = 0;
  std::vector<std::uint64_t> missing;
  {
    auto state = f->state.lock();
    for (std::uint64_t i = 0; i < chunks; ++i) {
      if (state->completed.contains(i)) already += chunk_range(i, size).length();
      else missing.push_back(i);
    }
  }
  f->file_counter = already;
  {
    const std::uint64_t start = ctx.completed_bytes + already;
    auto lock = ctx.progress->lock();
    if (!lock.poisoned()) {
      lock->downloaded_bytes = std::min(start, ctx.catalogue_total);
      lock->percent = progress_percent(start, ctx.catalogue_total);
    }
  }
  emit_progress(*ctx.app, ctx.event, *ctx.progress);

  std::vector<runtime::JoinHandle<Status>> tasks;
  std::optional<std::string> start_failure;
  for (const std::uint64_t index : missing) {
    f->slots.acquire();
    if (ctx.cancelled()) {
      f->slots.release();
      break;
    }
    auto started = runtime::try_spawn([f, index] { return run_chunk(*f, index); });
    if (!started) {
      // No further chunk starts; the file's result waits for those already running.
      f->slots.release();
      start_failure = "Failed to start a download task for " + f->file_name + ": " + started.error();
      break;
    }
    tasks.push_back(std::move(*started));
  }
  std::optional<std::string> first_failure;
  for (auto& task : tasks) {
    auto joined = task.join();
    if (first_failure) continue;
    if (!joined.ok()) {
      std::string why = joined.error();
      if (why.starts_with("task panicked: ")) why.erase(0, 15);
      first_failure = "Download task panicked: " + why;
    } else if (!joined->ok()) {
      first_failure = joined->error();
    }
  }
  if (ctx.cancelled()) return err(std::string(kCancelled));
  if (first_failure) return err(*first_failure);
  if (start_failure) return err(*start_failure);
  return {};
}

}  // namespace corvalent
