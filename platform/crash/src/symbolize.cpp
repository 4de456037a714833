// Naming frames from ELF symbol tables. The files named by a record are
// read with bounds checked against the file's size before anything is
// allocated: a record is a local file, but a file it names may be any file.
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/crash/crash.hpp"

namespace platform::crash {

namespace {

// Symbols are read in blocks of this many entries.
constexpr std::size_t kSymbolBlock = 4096;
// Longer names are cut; a C++ symbol is rarely longer.
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxSections = 65'535;

class File {
 public:
  explicit File(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Reads exactly `n` bytes at `offset`, when they lie inside the file.
  bool read(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::string demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of the function holding each address (an address in the file's
// own virtual address space), from one ELF64 little-endian file.
std::vector<std::optional<std::string>> lookup(const File& file, const std::vector<std::uint64_t>& file_offsets) {
  std::vector<std::optional<std::string>> names(file_offsets.size());
  Elf64_Ehdr eh{};
  if (!file.read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return names;
  }

  // File offsets become virtual addresses through the loadable segments.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > kMaxSections) return names;
  std::vector<Elf64_Phdr> segments(eh.e_phnum);
  if (!file.read(eh.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) return names;
  std::vector<std::optional<std::uint64_t>> addresses(file_offsets.size());
  for (std::size_t i = 0; i < file_offsets.size(); ++i) {
    for (const auto& ph : segments) {
      if (ph.p_type == PT_LOAD && file_offsets[i] >= ph.p_offset && file_offsets[i] - ph.p_offset < ph.p_memsz) {
        addresses[i] = ph.p_vaddr + (file_offsets[i] - ph.p_offset);
        break;
      }
    }
  }

  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum > kMaxSections) return names;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!file.read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return names;
  const Elf64_Shdr* table = nullptr;
  for (std::uint32_t want : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const auto& sh : sections) {
      if (sh.sh_type == want && sh.sh_entsize == sizeof(Elf64_Sym) && sh.sh_link < sections.size()) {
        table = &sh;
        break;
      }
    }
    if (table != nullptr) break;
  }
  if (table == nullptr) return names;
  const Elf64_Shdr& strings = sections[table->sh_link];
  if (table->sh_offset > file.size() || table->sh_size > file.size() - table->sh_offset ||
      strings.sh_offset > file.size() || strings.sh_size > file.size() - strings.sh_offset) {
    return names;
  }

  // One pass over the table: for each address the smallest function that
  // holds it.
  struct Best {
    std::uint64_t size = ~std::uint64_t{0};
    std::uint32_t name = 0;
    bool found = false;
  };
  std::vector<Best> best(file_offsets.size());
  const std::uint64_t count = table->sh_size / sizeof(Elf64_Sym);
  std::vector<Elf64_Sym> block(kSymbolBlock);
  for (std::uint64_t first = 0; first < count; first += kSymbolBlock) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSymbolBlock, count - first));
    if (!file.read(table->sh_offset + first * sizeof(Elf64_Sym), block.data(), n * sizeof(Elf64_Sym))) break;
    for (std::size_t k = 0; k < n; ++k) {
      const Elf64_Sym& sym = block[k];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0) continue;
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!addresses[i]) continue;
        const std::uint64_t a = *addresses[i];
        if (a >= sym.st_value && a - sym.st_value < sym.st_size && sym.st_size < best[i].size) {
          best[i] = Best{sym.st_size, sym.st_name, true};
        }
      }
    }
  }

  for (std::size_t i = 0; i < best.size(); ++i) {
    if (!best[i].found || best[i].name >= strings.sh_size) continue;
    const std::uint64_t at = strings.sh_offset + best[i].name;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxNameBytes, strings.sh_size - best[i].name));
    std::string raw(room, '\0');
    if (!file.read(at, raw.data(), room)) continue;
    raw.resize(std::strlen(raw.c_str()));
    if (!raw.empty()) names[i] = demangle(raw);
  }
  return names;
}

}  // namespace

std::vector<std::string> Symbolizer::names(const std::vector<Frame>& frames) {
  std::vector<std::string> out(frames.size());
  // Frames of one file are looked up together, in one pass over its table.
  std::map<std::string, std::vector<std::size_t>> by_module;
  for (std::size_t i = 0; i < frames.size(); ++i) by_module[frames[i].module].push_back(i);
  for (const auto& [module, indices] : by_module) {
    std::vector<std::optional<std::string>> found(indices.size());
    if (!module.empty()) {
      File file(module);
      if (file.ok()) {
        std::vector<std::uint64_t> offsets;
        offsets.reserve(indices.size());
        // A return address points just past its call, which may be the
        // next function's first byte: look up the byte before it. The
        // innermost frame is where the program stopped, not a return.
        for (std::size_t i : indices) offsets.push_back(i == 0 || frames[i].offset == 0 ? frames[i].offset : frames[i].offset - 1);
        found = lookup(file, offsets);
      }
    }
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const Frame& f = frames[indices[k]];
      if (found[k]) {
        out[indices[k]] = std::move(*found[k]);
      } else if (!module.empty()) {
        out[indices[k]] = fmt::format("{}+0x{:x}", base_name(module), f.offset);
      } else {
        out[indices[k]] = fmt::format("0x{:x}", f.offset);
      }
    }
  }
  return out;
}

}  // namespace platform::crash
