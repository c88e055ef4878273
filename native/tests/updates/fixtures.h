/*
 * Builds the update tests' inputs in memory and puts them on disk when a test needs files. The
 * small makers return `TarItem` values, `tar_block` turns one into a 512-byte header with padded
 * contents, and `tar` joins the blocks in the order given. `TestKey` makes its pair on
 * construction and then returns the texts of the public key file and of signatures made with it.
 * `Scratch` owns a folder for its own lifetime, which `write_file` can fill and `tree_of` can turn
 * into a map that compares with `==`.
 */
#pragma once

// What the update tests build: tar archives byte by byte (so that broken and hostile ones can be
// made exactly), minisign keys and signatures made here with libsodium, and scratch folders.

#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tg::updates::fixture {

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

inline std::string base64(const std::string& raw) {
  // The macro's length includes the terminating NUL that the encoder writes: 3 raw bytes need 5
  // here, and 4 characters remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the final NUL
  return out;
}

// One tar header block and its contents. `type` is the typeflag; `raw` overrides nothing.
struct TarItem {
  // Cut at 100 bytes by `tar_block`; a longer path needs `prefix` or a pax record before the item.
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  unsigned mode = 0644;
  // Two literals, so that `\0` is not read together with the zeros after it as one octal escape,
  // and an explicit length, since the embedded NUL would end the string early. It must stay eight
  // bytes: another length would shift every later field of the block.
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);
  std::string prefix;
  std::string size_field;  // replaces the size field's text when set
  bool break_checksum = false;
};

// Writes `width - 1` octal digits padded with zeros, then a NUL: 0644 in a width of 8 becomes
// "0000644" and NUL. The value must fit those digits, because a longer number would lose its last
// ones.
inline void put_octal(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  block.replace(at, width - 1, text, width - 1);
  block[at + width - 1] = '\0';
}

inline std::string tar_block(const TarItem& item) {
  std::string block(512, '\0');
  // The count replaced and the text put in are capped alike, so the block keeps its 512 bytes and
  // the fixed offsets below stay right.
  block.replace(0, std::min<std::size_t>(item.name.size(), 100), item.name.substr(0, 100));
  put_octal(block, 100, 8, item.mode);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, item.data.size());
  // Changes only what the header claims; the contents and padding still follow `data`, so the two
  // can disagree. The field is zeroed first so that a short text does not keep digits of the real
  // size behind it.
  if (!item.size_field.empty()) {
    block.replace(124, 12, std::string(12, '\0'));
    block.replace(124, std::min<std::size_t>(item.size_field.size(), 12), item.size_field);
  }
  put_octal(block, 136, 12, 0);
  block[156] = item.type;
  block.replace(157, std::min<std::size_t>(item.link.size(), 100), item.link.substr(0, 100));
  block.replace(257, 8, item.magic);
  block.replace(345, std::min<std::size_t>(item.prefix.size(), 155), item.prefix.substr(0, 155));
  // The checksum is taken with its own eight bytes read as spaces, so this comes after every other
  // field and before the sum.
  block.replace(148, 8, std::string(8, ' '));
  std::uint64_t sum = 0;
  // Unsigned, so that bytes above 127 add to the sum where plain `char` is signed.
  for (unsigned char c : block) sum += c;
  if (item.break_checksum) ++sum;
  char text[8];
  // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::snprintf(text, sizeof text, "%06llo", static_cast<unsigned long long>(sum));
  block.replace(148, 6, text, 6);
  block[154] = '\0';
  block[155] = ' ';
  std::string out = block + item.data;
  // Pads the contents to a whole block: 10 bytes get 502 zeros. The outer remainder gives 0
  // instead of 512 when the size is already a multiple, as with empty contents.
  out.append((512 - item.data.size() % 512) % 512, '\0');
  return out;
}

// With `end` false the two zero blocks that mark the end of an archive are left out.
inline std::string tar(const std::vector<TarItem>& items, bool end = true) {
  std::string out;
  for (const auto& item : items) out += tar_block(item);
  if (end) out.append(1024, '\0');
  return out;
}

// A pax record "LEN key=value\n" with its length counted.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is searched upwards. For " path=ab\n", 9 bytes, it
  // starts at 10, where two digits make 11, and settles at 11.
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

inline TarItem file(std::string name, std::string data, unsigned mode = 0644) {
  TarItem item;
  item.name = std::move(name);
  item.data = std::move(data);
  item.mode = mode;
  return item;
}
inline TarItem folder(std::string name) {
  TarItem item;
  item.name = std::move(name);
  item.type = '5';
  item.mode = 0755;
  return item;
}
inline TarItem link(std::string name, std::string target) {
  TarItem item;
  item.name = std::move(name);
  item.type = '2';
  item.link = std::move(target);
  item.mode = 0777;
  return item;
}
// Type 'x' describes the entry after it, so this goes directly before the item its records are
// meant for.
inline TarItem pax(std::string records) {
  TarItem item;
  item.name = "PaxHeaders/x";
  item.type = 'x';
  item.data = std::move(records);
  return item;
}

// A minisign key pair made with libsodium.
struct TestKey {
  unsigned char id[8];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  TestKey() {
    // A repeated call returns 1, so only a negative result is a failure and a test may hold
    // several keys.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  [[nodiscard]] std::string key_id_hex() const {
    char text[17];
    // Prints the id from its last byte to its first: 01 02 ... 08 becomes 0807060504030201. Each
    // NUL is overwritten by the next pair, and the last one fills the 17th byte.
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return text;
  }
  // The public key file's text.
  [[nodiscard]] std::string public_file() const {
    // Lengths are given because the id and key may contain zero bytes. The sum is 2 + 8 + 32 = 42
    // bytes.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return "untrusted comment: minisign public key " + key_id_hex() + "\n" + base64(raw) + "\n";
  }
  // Encodes the whole file text once more, so the key inside it is in base64 twice.
  [[nodiscard]] std::string public_base64() const { return base64(public_file()); }

  // A signature file's text over `message`; "ED" (hashed) unless `legacy`.
  [[nodiscard]] std::string sign(const std::string& message, const std::string& trusted,
                                 bool legacy = false) const {
    unsigned char hash[64];
    const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t signed_size = message.size();
    // The hashed form signs a 64-byte digest; the legacy form signs the message itself.
    if (!legacy) {
      crypto_generichash(hash, sizeof hash, signed_bytes, signed_size, nullptr, 0);
      signed_bytes = hash;
      signed_size = sizeof hash;
    }
    unsigned char signature[64];
    crypto_sign_detached(signature, nullptr, signed_bytes, signed_size, sk);
    // The second signature covers the first one followed by the trusted comment, which ties the
    // comment to this message. Changing either afterwards makes it fail.
    std::string global_input(reinterpret_cast<const char*>(signature), 64);
    global_input += trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    const std::string first = std::string(legacy ? "Ed" : "ED") +
                              std::string(reinterpret_cast<const char*>(id), 8) +
                              std::string(reinterpret_cast<const char*>(signature), 64);
    return "untrusted comment: signature from a test key\n" + base64(first) +
           "\ntrusted comment: " + trusted + "\n" +
           base64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
  }
};

// A fresh folder under the system's temporary folder, removed with the object.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tg-updates-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the X's in place, so `pattern` is the real path only
    // after this call.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object may still be using
  // it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Set after writing, so a mode without write permission works for a new file, and the umask does
  // not alter the result.
  std::filesystem::permissions(path, perms);
}

// Returns an empty string for a file that cannot be opened, the same as for an empty one.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry below `root` by its relative path: "d" for folders, "l:<target>" for links and
// "f<x or ->:<contents>" for files.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root).string();
    // Looks at the entry itself, so a link is listed as a link even when it points at a folder or
    // at nothing. The iterator does not descend into linked folders either.
    const auto status = it->symlink_status();
    if (std::filesystem::is_symlink(status)) {
      out[relative] = "l:" + std::filesystem::read_symlink(it->path()).string();
    } else if (std::filesystem::is_directory(status)) {
      out[relative] = "d";
    } else {
      const bool exec = (status.permissions() & std::filesystem::perms::owner_exec) !=
                        std::filesystem::perms::none;
      out[relative] = std::string("f") + (exec ? "x" : "-") + ":" + read_text(it->path());
    }
  }
  return out;
}

}  // namespace tg::updates::fixture
