/*
 * Finds a version string for an uploaded file, either by parsing the data as a Windows PE image
 * or, separately, from its file name. pe_file_version checks the DOS and PE headers and takes the
 * resource directory from the optional header. It maps RVAs to file offsets through the section
 * table, walks the resource tree to the first version resource and reads its fixed file info.
 * Reader does the bounds tests and little-endian reads, and offsets taken from the file are
 * checked with ok() before they are read. version_from_file_name needs no PE data and only runs a
 * regular expression over the name.
 */
#include "pe_version.hpp"

#include <cstdint>
#include <regex>

namespace vs {

namespace {

struct Reader {
  std::string_view d;
  // Tests n <= size - off rather than off + n <= size, so a huge offset read from the file cannot
  // wrap around. off <= size is tested first, so the subtraction cannot underflow.
  bool ok(size_t off, size_t n) const { return off <= d.size() && n <= d.size() - off; }
  // Little-endian: the bytes 0x34 0x12 give 0x1234. The caller must already have checked ok(off,
  // 2).
  uint16_t u16(size_t off) const {
    return static_cast<uint16_t>(static_cast<unsigned char>(d[off]) | static_cast<unsigned char>(d[off + 1]) << 8);
  }
  uint32_t u32(size_t off) const { return static_cast<uint32_t>(u16(off)) | static_cast<uint32_t>(u16(off + 2)) << 16; }
};

}  // namespace

std::optional<std::string> pe_file_version(std::string_view file) {
  Reader r{file};
  // The 0x40 bytes cover the DOS header, whose field at 0x3C holds the offset of the PE header
  // read next.
  if (!r.ok(0, 0x40) || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  size_t pe = r.u32(0x3C);
  // The 24 bytes are the signature plus the file header: the section count is at +6 and the
  // optional header size at +20.
  if (!r.ok(pe, 24) || file.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  size_t sections = r.u16(pe + 6);
  size_t opt_size = r.u16(pe + 20);
  size_t opt = pe + 24;
  if (!r.ok(opt, 2)) return std::nullopt;
  uint16_t magic = r.u16(opt);
  // 0x10b is PE32 and 0x20b is PE32+. Their data directories start 96 or 112 bytes into the
  // optional header, with the directory count 4 bytes before them. Any other magic gives 0 and is
  // refused.
  size_t dirs = magic == 0x10b ? opt + 96 : magic == 0x20b ? opt + 112 : 0;
  size_t count_off = magic == 0x10b ? opt + 92 : opt + 108;
  // The resource directory is entry 2 of 8-byte entries, at offset 16, so at least three entries
  // and 24 bytes must be present.
  if (dirs == 0 || !r.ok(dirs, 24) || !r.ok(count_off, 4) || r.u32(count_off) < 3) return std::nullopt;
  uint32_t rsrc_rva = r.u32(dirs + 16);
  if (rsrc_rva == 0) return std::nullopt;

  // The section table follows the optional header, whose size comes from the file header rather
  // than from the magic.
  size_t sec_table = opt + opt_size;
  auto to_offset = [&](uint32_t rva) -> std::optional<size_t> {
    // Each section header is 40 bytes: virtual size at +8, virtual address at +12, raw size at +16
    // and raw pointer at +20. An RVA inside a section maps to the raw pointer plus its distance
    // from the section start. The loop stops after 96 headers.
    for (size_t i = 0; i < sections && i < 96; ++i) {
      size_t s = sec_table + i * 40;
      if (!r.ok(s, 40)) return std::nullopt;
      uint32_t vsize = r.u32(s + 8), va = r.u32(s + 12), raw_size = r.u32(s + 16), raw = r.u32(s + 20);
      uint32_t span = vsize > raw_size ? vsize : raw_size;
      if (rva >= va && rva - va < span) return static_cast<size_t>(raw) + (rva - va);
    }
    return std::nullopt;
  };
  auto base = to_offset(rsrc_rva);
  if (!base) return std::nullopt;

  // Walks one directory level: the entry with the given id (or the first one when id < 0).
  auto entry = [&](size_t dir, long id) -> std::optional<uint32_t> {
    if (!r.ok(dir, 16)) return std::nullopt;
    size_t named = r.u16(dir + 12), ids = r.u16(dir + 14);
    // Entry offsets are relative to the resource base, and their high bit marks a subdirectory. A
    // name with the high bit set is a named entry, so it never equals a numeric id.
    for (size_t i = 0; i < named + ids && i < 4096; ++i) {
      size_t e = dir + 16 + i * 8;
      if (!r.ok(e, 8)) return std::nullopt;
      if (id < 0 || (!(r.u32(e) & 0x80000000u) && r.u32(e) == static_cast<uint32_t>(id))) return r.u32(e + 4);
    }
    return std::nullopt;
  };
  // There are three levels: type, then the first name, then the first language. The first two must
  // point to subdirectories and the last to a data entry (high bit clear).
  auto types = entry(*base, 16);  // RT_VERSION
  if (!types || !(*types & 0x80000000u)) return std::nullopt;
  auto names = entry(*base + (*types & 0x7fffffffu), -1);
  if (!names || !(*names & 0x80000000u)) return std::nullopt;
  auto langs = entry(*base + (*names & 0x7fffffffu), -1);
  if (!langs || (*langs & 0x80000000u)) return std::nullopt;
  size_t data_entry = *base + *langs;
  if (!r.ok(data_entry, 8)) return std::nullopt;
  auto data = to_offset(r.u32(data_entry));
  size_t size = r.u32(data_entry + 4);
  if (!data || !r.ok(*data, size)) return std::nullopt;

  // VS_FIXEDFILEINFO is 52 bytes, starts with the 0xFEEF04BD signature and lies on a 4-byte
  // boundary, so the version data is scanned in 4-byte steps.
  for (size_t off = *data; off + 52 <= *data + size; off += 4) {
    if (r.u32(off) != 0xFEEF04BDu) continue;
    uint32_t ms = r.u32(off + 8), ls = r.u32(off + 12);
    if (ms == 0 && ls == 0) {
      ms = r.u32(off + 16);
      ls = r.u32(off + 20);
    }
    if (ms == 0 && ls == 0) return std::nullopt;
    std::string v = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." + std::to_string(ls >> 16);
    if ((ls & 0xffff) != 0) v += "." + std::to_string(ls & 0xffff);
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> version_from_file_name(const std::string& name) {
  // The number must start the name or follow a character that is neither digit nor dot, and no
  // digit may follow it. So "tool-v2.10.exe" yields "2.10", while "3.0" inside "5.3.0" never
  // matches on its own. Each part has 1 to 6 digits.
  static const std::regex re(R"((?:^|[^0-9.])[vV]?(\d{1,6}(?:\.\d{1,6}){1,3})(?![0-9]))");
  std::smatch m;
  if (std::regex_search(name, m, re)) return m[1].str();
  return std::nullopt;
}

}  // namespace vs
