// Build tool: writes the C++ source that holds the application's built-in
// data (configuration text, permission manifests, capabilities, the
// front-end files Brotli-compressed, the default window icon as RGBA).
//
//   embed_context OUTPUT.cpp CONFIG_FILE SHELL_MANIFEST_DIR
//
// The configuration file's folder holds permissions/*.json, capabilities/*.json
// and the icons; its "build"."frontendFolder" names the front-end folder
// relative to it. Every JSON file is parsed here too, so a broken one fails the
// build rather than the start of the host.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWindowIconSide = 32;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

nlohmann::json parse_json(const fs::path& path, const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Failure(path.string() + ": " + e.what());
  }
}

std::vector<fs::path> json_files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) throw Failure("missing folder " + dir.string());
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string compress(const std::string& content, const fs::path& path) {
  const bool text = path.extension() == ".html" || path.extension() == ".css" || path.extension() == ".js" ||
                    path.extension() == ".json" || path.extension() == ".svg";
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             content.size(), reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure("cannot compress " + path.string());
  }
  out.resize(size);
  return out;
}

// RGBA rows of a 32 x 32 image file, or nothing when the file is not one.
std::optional<std::string> window_icon_rgba(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (loaded == nullptr) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw Failure("cannot load " + path.string() + ": " + message);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  std::optional<std::string> pixels;
  if (rgba != nullptr && gdk_pixbuf_get_width(rgba) == kWindowIconSide &&
      gdk_pixbuf_get_height(rgba) == kWindowIconSide && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
    const auto* data = reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    pixels.emplace();
    for (int row = 0; row < kWindowIconSide; ++row) pixels->append(data + row * stride, kWindowIconSide * 4);
  }
  if (rgba != nullptr) g_object_unref(rgba);
  return pixels;
}

class SourceWriter {
 public:
  // A static byte array named `name`, `bytes` long, with a terminating zero
  // that is not counted.
  void bytes(const std::string& name, const std::string& bytes) {
    out_ << "alignas(8) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 20 == 0) out_ << "\n   ";
      out_ << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out_ << " 0};\n";
  }
  std::ostringstream& raw() { return out_; }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

struct Texts {
  std::vector<std::pair<std::string, std::string>> items;  // name, text
};

void write_texts(SourceWriter& w, const std::string& prefix, const Texts& texts, const std::string& function) {
  for (std::size_t i = 0; i < texts.items.size(); ++i) w.bytes(prefix + std::to_string(i), texts.items[i].second);
  w.raw() << "const EmbeddedText " << prefix << "table[] = {\n";
  for (std::size_t i = 0; i < texts.items.size(); ++i) {
    w.raw() << "    {" << quoted(texts.items[i].first) << ", text(" << prefix << i << ", "
            << texts.items[i].second.size() << ")},\n";
  }
  if (texts.items.empty()) w.raw() << "    {},\n";
  w.raw() << "};\n}  // namespace\n\nstd::span<const EmbeddedText> " << function << "() { return {" << prefix
          << "table, " << texts.items.size() << "}; }\n\nnamespace {\n";
}

Texts json_texts(const fs::path& dir) {
  Texts texts;
  for (const auto& path : json_files_in(dir)) {
    std::string text = read_file(path);
    parse_json(path, text);
    texts.items.emplace_back(path.filename().string(), std::move(text));
  }
  return texts;
}

void write_assets(SourceWriter& w, const fs::path& folder) {
  if (!fs::is_directory(folder)) throw Failure("missing front-end folder " + folder.string());
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::ostringstream table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string content = read_file(files[i]);
    const std::string stored = compress(content, files[i]);
    const std::string key = "/" + fs::relative(files[i], folder).generic_string();
    w.bytes("asset" + std::to_string(i), stored);
    table << "    {" << quoted(key) << ", {asset" << i << ", " << stored.size() << "}, " << content.size() << "},\n";
    std::cout << "embedded asset " << key << ": " << content.size() << " bytes, stored " << stored.size() << "\n";
  }
  if (files.empty()) throw Failure("the front-end folder " + folder.string() + " is empty");
  w.raw() << "const StoredAsset asset_table[] = {\n" << table.str() << "};\n}  // namespace\n\n"
          << "std::span<const StoredAsset> embedded_assets() { return {asset_table, " << files.size()
          << "}; }\n\nnamespace {\n";
}

void write_window_icon(SourceWriter& w, const fs::path& config_dir, const nlohmann::json& icons) {
  for (const auto& icon : icons) {
    const fs::path path = config_dir / icon.get<std::string>();
    if (path.extension() != ".png") continue;
    if (auto pixels = window_icon_rgba(path)) {
      w.bytes("window_icon", *pixels);
      w.raw() << "}  // namespace\n\nstd::span<const std::uint8_t, kWindowIconBytes> embedded_window_icon_rgba() {\n"
              << "  return std::span<const std::uint8_t, kWindowIconBytes>(window_icon, kWindowIconBytes);\n}\n\n"
              << "namespace {\n";
      return;
    }
  }
  throw Failure("the icon list names no 32x32 PNG image");
}

std::string generate(const fs::path& config_file, const fs::path& shell_manifests) {
  const fs::path config_dir = config_file.parent_path();
  const std::string config_text = read_file(config_file);
  const nlohmann::json config = parse_json(config_file, config_text);

  SourceWriter w;
  w.raw() << "// Generated by embed_context from " << config_file.filename().string() << ". Do not edit.\n"
          << "#include \"context/embedded.h\"\n\n"
          << "namespace corvalent::context {\nnamespace {\n"
          << "std::string_view text(const unsigned char* bytes, std::size_t size) {\n"
          << "  return {reinterpret_cast<const char*>(bytes), size};\n}\n";

  w.bytes("configuration", config_text);
  w.raw() << "}  // namespace\n\nstd::string_view embedded_configuration() { return text(configuration, "
          << config_text.size() << "); }\n\nnamespace {\n";

  Texts manifests = json_texts(config_dir / "permissions");
  for (auto& item : json_texts(shell_manifests).items) manifests.items.push_back(std::move(item));
  write_texts(w, "manifest", manifests, "embedded_manifests");
  write_texts(w, "capability", json_texts(config_dir / "capabilities"), "embedded_capabilities");
  write_assets(w, config_dir / config.at("build").at("frontendFolder").get<std::string>());
  write_window_icon(w, config_dir, config.at("icons"));
  w.raw() << "}  // namespace\n}  // namespace corvalent::context\n";
  return w.text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_context OUTPUT.cpp CONFIG_FILE SHELL_MANIFEST_DIR\n";
    return 2;
  }
  try {
    const std::string source = generate(argv[2], argv[3]);
    const fs::path output = argv[1];
    fs::create_directories(output.parent_path());
    const fs::path partial = output.string() + ".part";
    std::ofstream(partial, std::ios::binary) << source;
    fs::rename(partial, output);
  } catch (const std::exception& e) {
    std::cerr << "embed_context: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
