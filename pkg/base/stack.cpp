/*
 * Captures return addresses and turns them into text. CaptureStack only collects raw addresses;
 * the costly work waits for FormatFrames, whose first call with frames reads the function symbols
 * from the program's own ELF file and keeps them, sorted, for the life of the process. Each
 * frame's address is brought back to the file's numbering by subtracting the load bias, then
 * looked up by binary search. A frame that matches no function falls back to backtrace_symbols,
 * and then to the bare address.
 */
#include "pkg/base/stack.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"

namespace base {
namespace {

// --- symbols of the program itself ---------------------------------------------
//
// backtrace_symbols reads only the dynamic symbol table, which a static
// program does not have; its own file usually keeps the full one, and frames
// are named from that.

struct FuncSymbol {
  uintptr_t addr = 0;
  uintptr_t size = 0;
  std::string name;
};

std::vector<FuncSymbol> LoadProgramSymbols() {
  std::vector<FuncSymbol> syms;
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A file shorter than an ELF header gives no symbols, so the header fields can be read from the
  // mapping below. Failures here yield an empty table, not an error.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) return syms;
  const size_t len = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return syms;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  // The order matters: e_shoff < len is tested before len - e_shoff, which would otherwise wrap.
  // Dividing the space left, instead of multiplying e_shnum, avoids overflow as well.
  const bool shapeOk = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                       eh->e_shentsize == sizeof(Elf64_Shdr) && eh->e_shoff < len &&
                       eh->e_shnum <= (len - eh->e_shoff) / sizeof(Elf64_Shdr);
  if (shapeOk) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      // sh_link of a symbol table is the index of the section that holds its names.
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      // Offset first, then size against what is left, so that neither subtraction can wrap.
      if (sh[i].sh_offset > len || sh[i].sh_size > len - sh[i].sh_offset || strs.sh_offset > len ||
          strs.sh_size > len - strs.sh_offset)
        continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      const char* names = reinterpret_cast<const char*>(base + strs.sh_offset);
      for (size_t k = 0; k < n; ++k) {
        // A value of 0 marks a function the file refers to but does not define.
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0 || sym[k].st_name >= strs.sh_size)
          continue;
        const char* name = names + sym[k].st_name;
        // strnlen stops at the end of the string table even if the last name has no terminator.
        // The name is copied because the mapping is removed below.
        syms.push_back({sym[k].st_value, sym[k].st_size, std::string(name, strnlen(name, strs.sh_size - sym[k].st_name))});
      }
    }
  }
  ::munmap(map, len);
  // Find's binary search relies on this order.
  std::sort(syms.begin(), syms.end(), [](const FuncSymbol& a, const FuncSymbol& b) { return a.addr < b.addr; });
  return syms;
}

// Where the program's file is loaded (0 for a program not built as PIE).
uintptr_t ProgramLoadBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;  // the first entry is the program itself
      },
      &bias);
  return bias;
}

std::string Demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  // Null means the name is not a mangled one, as with main, and it is shown as it stands.
  if (d == nullptr) return name;
  std::string out = status == 0 ? std::string(d) : name;
  std::free(d);
  return out;
}

struct ProgramSymbols {
  std::vector<FuncSymbol> syms = LoadProgramSymbols();
  uintptr_t bias = ProgramLoadBias();

  // The function of the program holding pc, or null.
  const FuncSymbol* Find(uintptr_t pc) const {
    // The first symbol that starts above pc; the one before it is the only candidate. With
    // functions at 0x100 (size 0x20) and 0x200, pc 0x110 finds the first, while 0x130 lies in the
    // gap and gives null.
    auto it = std::upper_bound(syms.begin(), syms.end(), pc, [](uintptr_t v, const FuncSymbol& s) { return v < s.addr; });
    if (it == syms.begin()) return nullptr;
    const FuncSymbol& f = *std::prev(it);
    // A symbol of size 0 counts as one byte long, so it matches at its exact start.
    return pc < f.addr + std::max<uintptr_t>(f.size, 1) ? &f : nullptr;
  }
};

// The language makes concurrent first calls wait for one initialisation, and afterwards the table
// is only read, so Find needs no lock.
const ProgramSymbols& Symbols() {
  static const ProgramSymbols* symbols = new ProgramSymbols();  // never destroyed: threads may panic during exit
  return *symbols;
}

}  // namespace

std::vector<void*> CaptureStack(int skip) {
  constexpr int kMaxFrames = 128;
  // The 8 spare slots hold this function's frame and up to 7 skipped ones without cutting into the
  // 128 returned: skip = 2 gives first = 3 and last = 131 at most.
  void* frames[kMaxFrames + 8];
  int n = ::backtrace(frames, kMaxFrames + 8);
  int first = 1 + (skip > 0 ? skip : 0);  // leave out this function's own frame
  if (n <= first) return {};
  int last = std::min(n, first + kMaxFrames);
  return std::vector<void*>(frames + first, frames + last);
}

std::string FormatFrames(const std::vector<void*>& frames) {
  if (frames.empty()) return "  (no frames)\n";
  const ProgramSymbols& program = Symbols();
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - program.bias;
    if (const FuncSymbol* f = program.Find(pc)) {
      out += fmt::format("  #{} {}+{:#x} [{}]\n", i, Demangle(f->name), pc - f->addr, frames[i]);
      continue;
    }
    // The dynamic linker's text already ends in the address ("lib.so(+0x12ab8) [0x7f1d8cc0ab8]").
    char** symbol = ::backtrace_symbols(&frames[i], 1);
    if (symbol != nullptr && symbol[0] != nullptr && symbol[0][0] != '\0') {
      out += fmt::format("  #{} {}\n", i, symbol[0]);
    } else {
      out += fmt::format("  #{} {}\n", i, frames[i]);
    }
    // The text lies in the same block as the pointer array, so this one free releases both.
    std::free(symbol);
  }
  return out;
}

}  // namespace base
