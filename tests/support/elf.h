#pragma once
// Where the last loadable segment of a 64-bit ELF image ends in the file:
// cutting a program just before it gives one that cannot run (what follows,
// such as debug sections, is not needed to run).
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace mqtest {

inline size_t loadableEnd(const std::string& elf) {
  Elf64_Ehdr h;
  std::memcpy(&h, elf.data(), sizeof h);
  size_t end = 0;
  for (int i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, elf.data() + h.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD) end = std::max<size_t>(end, p.p_offset + p.p_filesz);
  }
  return end;
}

}  // namespace mqtest
