/*
 * Fetches a catalogue of files one at a time into a folder, each through a ".part" file that gets
 * its final name only after its length matches the announced size. download_file_specs counts what
 * is already complete, settles the source, then sends a HEAD request for each remaining file and
 * hands it to the chunked or the single-stream downloader. A shared context carries the cancel
 * flag, the received-byte counter and the counts before the current file, which must be refreshed
 * before each transfer. The first failure ends the run.
 */
#include "models/download.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "models/chunked_download.h"
#include "models/private_folder.h"
#include "net/http_client.h"
#include "util/text.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUserAgent = "Corvalent-Desktop/0.1";
constexpr std::chrono::milliseconds kConnectTimeout = 20s;
constexpr std::chrono::milliseconds kRequestTimeout = 120s;
constexpr std::chrono::milliseconds kEmitInterval = 250ms;

// Fills each "{}" from left to right; placeholders left over once the values run out stay as
// written. Inserted text is not scanned again, so a "{}" inside a file name or error message
// survives.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The lock is released on return, so callers change the record first and only then pass the same
// guarded record to emit_progress.
template <class Fn>
void update(const SharedProgress& progress, Fn&& change) {
  auto lock = progress->lock();
  if (!lock.poisoned()) change(*lock);
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// A missing or unreadable header counts as support: a server that then ignores ranges is caught by
// the chunk code, which refuses a 200 for a chunk not starting at 0. The length test comes first
// because std::equal reads five characters of "bytes". "Bytes" passes, "none" does not.
bool ranges_supported(const net::HttpHead& head) {
  const auto value = head.header("accept-ranges");
  if (!value || !visible_ascii(*value)) return true;
  if (value->size() != 5) return false;
  return std::equal(value->begin(), value->end(), "bytes", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// The server's length wins over the catalogue's. It decides how the file is fetched and is what
// the finished partial file is measured against.
std::uint64_t announced_size(const net::HttpHead& head, std::uint64_t catalogue_size) {
  const auto value = head.header("content-length");
  if (!value || !visible_ascii(*value)) return catalogue_size;
  return text::parse_u64(*value).value_or(catalogue_size);
}

// The set folder and any missing parents, each durable in its parent; under
// the temporary models folder, that folder must be the user's own first.
Status prepare_set_folder(FileWriter& files, const fs::path& set_dir) {
  if (Status usable = check_set_folder(set_dir, FolderUse::Create); !usable) return usable;
  if (Status made = make_folders(files, set_dir); !made) return err("Failed to create model directory: " + made.error());
  return {};
}

// Puts the verified partial file in the place of `target` and makes the new
// name durable before the file counts as done: a power cut after this
// returns leaves the complete file under its name. The chunk state goes last.
Status finalize_file(FileWriter& files, const fs::path& partial, const fs::path& target, const fs::path& state_path,
                     const std::string& name) {
  (void)files.remove(target);
  Status moved = files.rename(partial, target);
  if (moved) moved = files.sync_folder(target.parent_path());
  // Leaving here keeps the chunk state, so after a failed rename the recorded chunks of the
  // partial file need not be fetched again.
  if (!moved) return err(format("Failed to finalize {}: {}", {name, moved.error()}));
  (void)files.remove(state_path);
  return {};
}

}  // namespace

double progress_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0.0;
  return std::round(1000.0 * static_cast<double>(downloaded) / static_cast<double>(total)) / 10.0;
}

// The 0.2 s floor tames the first moments: 1,000,000 bytes after 0.01 s count as about 5,000,000
// per second, not 100,000,000.
std::uint64_t progress_speed(std::uint64_t received, double elapsed_seconds) {
  return static_cast<std::uint64_t>(static_cast<double>(received) / std::max(elapsed_seconds, 0.2));
}

void publish_file_progress(const TransferContext& ctx, std::string_view file_name, std::uint64_t file_bytes) {
  const double elapsed = std::chrono::duration<double>(TransferClock::now() - ctx.transfer_start).count();
  // Capped because the sizes servers announce can add up to more than the catalogue's total; the
  // percentage thus stays at or below 100.
  const std::uint64_t downloaded = std::min(ctx.completed_bytes + file_bytes, ctx.catalogue_total);
  // Averaged over the bytes that arrived since transfer_start, so chunks resumed from disk do not
  // inflate it.
  const std::uint64_t speed = progress_speed(ctx.received->load(), elapsed);
  update(ctx.progress, [&](DownloadProgress& p) {
    p.status = "downloading";
    p.downloaded_bytes = downloaded;
    p.total_bytes = ctx.catalogue_total;
    p.percent = progress_percent(downloaded, ctx.catalogue_total);
    p.speed_bytes_per_sec = speed;
    p.current_file = std::string(file_name);
    p.files_completed = ctx.completed_files;
  });
  emit_progress(*ctx.app, ctx.event, *ctx.progress);
}

// The partial file is created, and so truncated, only once a success status has arrived; an HTTP
// error leaves an earlier one untouched. When a callback stops the transfer it stores its reason
// in `failure`, which takes precedence over what the client reports.
Status download_file_single(const std::shared_ptr<net::HttpClient>& client, const std::string& url,
                            const fs::path& partial, std::string_view file_name, std::uint64_t size,
                            const TransferContext& ctx) {
  const std::string name(file_name);
  std::optional<std::string> failure;
  std::unique_ptr<WritableFile> file;
  std::uint64_t file_bytes = 0;
  auto last_emit = TransferClock::now();

  net::HttpRequest request;
  request.url = url;
  request.keep_going = [&ctx] { return !ctx.cancelled(); };  // a stalled transfer still sees the cancel
  const auto on_head = [&](const net::HttpHead& head) {
    if (!head.success()) {
      failure = format("HTTP {} for {}", {net::status_text(head.status), name});
      return false;
    }
    auto created = ctx.files->create(partial);
    if (!created) {
      failure = format("Failed to create {}: {}", {partial.string(), created.error()});
      return false;
    }
    file = std::move(*created);
    return true;
  };
  const auto on_data = [&](std::string_view piece) {
    if (ctx.cancelled()) {
      failure = std::string(kCancelled);
      return false;
    }
    if (Status written = file->write_at(file_bytes, piece); !written) {
      failure = format("Disk write error for {}: {}", {name, written.error()});
      return false;
    }
    file_bytes += piece.size();
    ctx.received->fetch_add(piece.size());
    const auto now = TransferClock::now();
    // Reaching the announced size publishes regardless of the interval, so the file's last bytes
    // show. `size` only steers progress here; the caller compares the length.
    if (now - last_emit >= kEmitInterval || file_bytes >= size) {
      last_emit = now;
      publish_file_progress(ctx, file_name, file_bytes);
    }
    return true;
  };
  const net::HttpOutcome outcome = client->stream(request, on_head, on_data);
  // keep_going can stop a stalled transfer without on_data running again, so the cancel has to be
  // recognised from the outcome too.
  if (!failure && outcome.aborted && ctx.cancelled()) failure = std::string(kCancelled);
  if (!failure && outcome.ok() && file) {
    if (Status synced = file->sync(); !synced) failure = format("Disk write error for {}: {}", {name, synced.error()});
  }
  file.reset();
  if (failure) return err(*failure);
  if (!outcome.head) return err(format("Failed to download {}: {}", {name, outcome.error.value_or("no answer")}));
  if (!outcome.ok()) return err(format("Stream error for {}: {}", {name, outcome.error.value_or("transfer stopped")}));
  return {};
}

Status download_file_specs(AppHandle& app, const fs::path& set_dir, std::span<const ModelFileSpec> catalogue,
                           std::string_view event, const std::optional<std::string>& mirror,
                           const SharedProgress& progress, const SharedFlag& cancel, const DownloadSources& sources,
                           FileWriter& files) {
  if (Status folder = prepare_set_folder(files, set_dir); !folder) return folder;

  std::string base = resolve_mirror_base(mirror, sources);
  std::uint64_t catalogue_total = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t completed_bytes = 0;
  // Complete files are counted up front wherever they stand in the list, so progress covers the
  // whole set: with sizes 10, 20 and 30 and only the last complete, it starts from 30 of 60.
  for (const ModelFileSpec& spec : catalogue) {
    catalogue_total += spec.size;
    if (is_file_complete(set_dir, spec)) {
      ++completed_files;
      completed_bytes += spec.size;
    }
  }
  const std::uint64_t files_total = catalogue.size();
  // Sets the catalogue's totals outright instead of the running sums, which can differ when a
  // server announced another size.
  const auto finish = [&](const char* status) {
    update(progress, [&](DownloadProgress& p) {
      p.status = status;
      p.downloaded_bytes = catalogue_total;
      p.total_bytes = catalogue_total;
      p.percent = 100.0;
      p.speed_bytes_per_sec = 0;
      p.current_file.reset();
      p.files_completed = files_total;
      p.files_total = files_total;
      p.error.reset();
    });
    emit_progress(app, event, *progress);
  };
  // An empty catalogue also ends here, which is what makes catalogue.front() valid further down.
  if (completed_files == files_total) {
    finish("ready");
    return {};
  }

  net::HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kRequestTimeout;
  options.follow_redirects = true;
  auto made = net::HttpClient::create(std::move(options));
  if (!made) return err("Failed to create HTTP client: " + made.error());
  const std::shared_ptr<net::HttpClient> client = *made;

  // Captures completed_files by reference, so each call reports the count as it stands then.
  // Downloaded bytes and percent are left alone.
  const auto set_phase = [&](const std::string& current_file) {
    update(progress, [&](DownloadProgress& p) {
      p.status = "downloading";
      p.current_file = current_file;
      p.files_completed = completed_files;
      p.files_total = files_total;
      p.total_bytes = catalogue_total;
      p.error.reset();
    });
    emit_progress(app, event, *progress);
  };
  // The probe uses the first catalogue entry even if that file is already complete. A cancel
  // during the probe becomes "cancelled" at the loop's first check.
  if (base == "auto") {
    set_phase("Selecting fastest mirror...");
    base = select_fastest_mirror(client, catalogue.front(), sources, [&cancel] { return !cancel->load(); });
  }

  // The clock starts after the mirror choice, so time spent probing does not lower the reported
  // speed.
  TransferContext ctx{&app, std::string(event), progress, cancel,
                      std::make_shared<std::atomic<std::uint64_t>>(0), TransferClock::now(),
                      0, 0, catalogue_total, &files};
  for (const ModelFileSpec& spec : catalogue) {
    if (ctx.cancelled()) return err(std::string(kCancelled));
    if (is_file_complete(set_dir, spec)) continue;
    const std::string name(spec.file_name);
    const fs::path target = set_dir / name;
    const fs::path partial = set_dir / (name + ".part");
    const fs::path state_path = set_dir / (name + ".chunks.json");
    const std::string url = build_download_url(base, spec, sources);
    set_phase(name);

    net::HttpRequest size_request;
    size_request.method = "HEAD";
    size_request.url = url;
    size_request.keep_going = [&ctx] { return !ctx.cancelled(); };
    const net::HttpFetch answer = client->fetch(size_request);
    if (answer.aborted && ctx.cancelled()) return err(std::string(kCancelled));
    if (!answer.head) {
      return err(format("Failed to reach {} ({}): {}", {name, base, answer.error.value_or("no answer")}));
    }
    if (!answer.head->success()) {
      return err(format("Download server returned HTTP {} for {}", {net::status_text(answer.head->status), name}));
    }
    // Both downloaders get the address reached after redirects, so chunk requests start from it
    // instead of the original one.
    const std::string final_url = answer.head->final_url.empty() ? url : answer.head->final_url;
    const std::uint64_t size = announced_size(*answer.head, spec.size);

    ctx.completed_files = completed_files;
    ctx.completed_bytes = completed_bytes;
    // The comparison is strict: a file of exactly kChunkSize bytes is streamed in one request.
    const Status fetched = ranges_supported(*answer.head) && size > kChunkSize
                               ? download_file_chunked(client, final_url, partial, state_path, size, name, ctx)
                               : download_file_single(client, final_url, partial, name, size, ctx);
    if (!fetched) return fetched;

    update(progress, [](DownloadProgress& p) { p.status = "verifying"; });
    emit_progress(app, event, *progress);
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(partial, ec);
    if (ec) return err(format("Failed to verify {}: {}", {name, ec.message()}));
    // For a single stream, this is where a body shorter or longer than announced is turned away,
    // before the old target is removed.
    if (length != size) {
      return err(format("Size mismatch for {}: expected {} bytes, got {} bytes",
                        {name, std::to_string(size), std::to_string(length)}));
    }
    if (Status done = finalize_file(files, partial, target, state_path, name); !done) return done;
    ++completed_files;
    completed_bytes += length;
  }
  finish("loading");
  return {};
}

}  // namespace corvalent
