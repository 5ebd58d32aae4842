/*
 * Chooses a MIME type for a file from its leading bytes first and from the extension of its path
 * second. content_type_for directs the two: it walks a table of byte signatures and, when none
 * matches, looks the extension up in a second table that ends in a text/html default. Paths ending
 * in ".svg" skip the signatures. The tables are constant and the results are views of string
 * literals, so a returned type stays valid for the life of the program.
 */
#include "desktop/frontend/assets/content_type.h"

#include <array>
#include <cstddef>
#include <initializer_list>

#include "util/text.h"

namespace korvel::frontend_assets {
namespace {

using namespace std::string_view_literals;

// The length is checked first, so short content simply fails to match and substr is never given an
// offset past the end. Testing "WEBP" at offset 8, for example, needs at least 12 bytes. An empty
// signature would match whatever reaches the offset, which is why signatures with zero bytes are
// written as "sv" literals: a plain literal would be cut at its first zero, and one that starts
// with zero would become empty.
bool sig_at(std::string_view b, std::size_t offset, std::string_view sig) {
  return b.size() >= offset + sig.size() && b.substr(offset, sig.size()) == sig;
}

// The alternatives share one offset but may differ in length, and each gets its own bounds check.
bool sig_any(std::string_view b, std::size_t offset, std::initializer_list<std::string_view> sigs) {
  for (auto s : sigs) {
    if (sig_at(b, offset, s)) return true;
  }
  return false;
}

// ISO base media files: a box of type "ftyp" at offset 4 with the major brand at 8.
bool ftyp_brand(std::string_view b, std::initializer_list<std::string_view> brands) {
  // Brands are compared as exact four-byte strings, so the trailing spaces in "M4V " and "qt  "
  // count. Only the major brand is read; compatible brands listed later in the box have no effect.
  return sig_at(b, 4, "ftyp") && sig_any(b, 8, brands);
}

// A zip file whose first member is the uncompressed "mimetype" file (EPUB,
// OpenDocument, OpenRaster) or whose first member name starts with `name`.
bool zip_first_member(std::string_view b, std::string_view name) {
  // The fixed part of a zip member header is 30 bytes long and the member's name follows it. With
  // no extra field, the stored content comes straight after the name, so "mimetype" and its
  // content can be compared as one string. An office document matches "word/" only if such a
  // member is first; with another member in front it goes on to the plain zip entry.
  return sig_at(b, 0, "PK\x03\x04"sv) && sig_at(b, 30, name);
}

// Leading whitespace is skipped, then the text must start with one of the openings, in either case
// of letters, followed by ">" or a space. "  <p>page" matches through "<P", while "<path>" does
// not, since "a" follows the opening.
bool is_html(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() &&
         (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r')) {
    ++i;
  }
  static constexpr std::array<std::string_view, 17> kOpenings = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  std::string_view rest = b.substr(i);
  for (auto opening : kOpenings) {
    // Content that ends right after the opening is rejected too, which guarantees that the read of
    // the following byte below stays in range.
    if (rest.size() <= opening.size()) continue;
    if (!util::ascii_iequals(rest.substr(0, opening.size()), opening)) continue;
    // This byte keeps short openings from claiming longer tags. For "<body>" the opening "<B" is
    // followed by "o" and fails, and the loop goes on to "<BODY", which is followed by ">". A line
    // break or tab after the tag name does not count.
    char next = rest[opening.size()];
    if (next == '>' || next == ' ') return true;
  }
  return false;
}

// The matcher is a plain function pointer, which lambdas without captures convert to, so the whole
// table can be constexpr. A matcher has to accept content of any length, including none.
struct Signature {
  std::string_view type;
  bool (*matches)(std::string_view);
};

// Tried in order; the first match wins. Where two kinds share leading bytes
// the more specific one comes first (CR2 before TIFF, EPUB and the office
// formats before plain zip, Ogg Opus before Ogg).
constexpr Signature kSignatures[] = {
    // Executables and object files.
    {"application/wasm", [](std::string_view b) { return sig_at(b, 0, "\0asm"sv); }},
    {"application/x-executable", [](std::string_view b) { return sig_at(b, 0, "\x7f" "ELF"); }},
    {"application/vnd.microsoft.portable-executable",
     [](std::string_view b) { return sig_at(b, 0, "MZ"); }},
    {"application/java", [](std::string_view b) { return sig_at(b, 0, "\xCA\xFE\xBA\xBE"); }},
    {"application/x-llvm", [](std::string_view b) { return sig_at(b, 0, "BC\xC0\xDE"); }},
    {"application/x-mach-binary",
     [](std::string_view b) {
       // The last two values are the first two with their bytes reversed, so both byte orders are
       // recognised.
       return sig_any(b, 0, {"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE",
                             "\xCF\xFA\xED\xFE"});
     }},
    {"application/vnd.android.dex", [](std::string_view b) { return sig_at(b, 0, "dex\n"); }},
    {"application/vnd.android.dey", [](std::string_view b) { return sig_at(b, 0, "dey\n"); }},
    {"application/x-x509-ca-cert",
     [](std::string_view b) { return sig_at(b, 0, "\x30\x82") && sig_at(b, 4, "\x30\x82"); }},
    {"application/x-x509-ca-cert",
     [](std::string_view b) { return sig_at(b, 0, "-----BEGIN CERTIFICATE-----"); }},
    // E-books.
    {"application/epub+zip",
     [](std::string_view b) { return zip_first_member(b, "mimetypeapplication/epub+zip"); }},
    {"application/x-mobipocket-ebook", [](std::string_view b) { return sig_at(b, 60, "BOOKMOBI"); }},
    // Images.
    {"image/jpeg", [](std::string_view b) { return sig_at(b, 0, "\xFF\xD8\xFF"); }},
    {"image/jp2",
     [](std::string_view b) { return sig_at(b, 0, "\0\0\0\x0CjP  \r\n\x87\n"sv); }},
    {"image/png", [](std::string_view b) { return sig_at(b, 0, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](std::string_view b) { return sig_any(b, 0, {"GIF87a", "GIF89a"}); }},
    {"image/webp",
     [](std::string_view b) { return sig_at(b, 0, "RIFF") && sig_at(b, 8, "WEBP"); }},
    {"image/x-canon-cr2",
     [](std::string_view b) { return sig_at(b, 0, "II*\0"sv) && sig_at(b, 8, "CR"); }},
    {"image/tiff", [](std::string_view b) { return sig_any(b, 0, {"II*\0"sv, "MM\0*"sv}); }},
    // "BM" alone is too common a start of text; real files have zero reserved bytes.
    {"image/bmp",
     [](std::string_view b) { return sig_at(b, 0, "BM") && sig_at(b, 6, "\0\0\0\0"sv); }},
    {"image/vnd.ms-photo", [](std::string_view b) { return sig_at(b, 0, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](std::string_view b) { return sig_at(b, 0, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](std::string_view b) { return sig_at(b, 0, "\0\0\x01\0"sv); }},
    {"image/heif",
     [](std::string_view b) { return ftyp_brand(b, {"heic", "heix", "hevc", "hevx", "mif1", "msf1"}); }},
    {"image/avif", [](std::string_view b) { return ftyp_brand(b, {"avif", "avis"}); }},
    {"image/jxl",
     [](std::string_view b) {
       // Either opening is enough: the short one of two bytes or the long one of twelve. The long
       // one begins with zero bytes and therefore needs the "sv" suffix.
       return sig_at(b, 0, "\xFF\x0A") || sig_at(b, 0, "\0\0\0\x0CJXL \r\n\x87\n"sv);
     }},
    {"image/openraster",
     [](std::string_view b) { return zip_first_member(b, "mimetypeimage/openraster"); }},
    {"image/vnd.djvu",
     [](std::string_view b) { return sig_at(b, 0, "AT&TFORM") && sig_at(b, 12, "DJV"); }},
    // Video.
    {"video/mp4",
     [](std::string_view b) {
       // No brand appears in more than one of the "ftyp" entries, so their order among themselves
       // does not matter. A brand that none of them lists falls through to the later signatures
       // and then to the extension.
       return ftyp_brand(b, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4",
                             "mp41", "mp42", "mp4v", "mp71", "MSNV", "F4V ", "F4P "});
     }},
    {"video/x-m4v", [](std::string_view b) { return ftyp_brand(b, {"M4V "}); }},
    {"video/webm",
     [](std::string_view b) {
       // WebM and Matroska start with the same four bytes, so this entry must stay ahead of the
       // Matroska one. The name "webm" has to lie within the first 64 bytes; otherwise the file is
       // reported as Matroska. Shorter content is searched as far as it goes.
       return sig_at(b, 0, "\x1A\x45\xDF\xA3") && b.substr(0, 64).find("webm") != b.npos;
     }},
    {"video/x-matroska", [](std::string_view b) { return sig_at(b, 0, "\x1A\x45\xDF\xA3"); }},
    {"video/quicktime",
     [](std::string_view b) {
       // The second test covers files that have no "ftyp" box and start directly with one of these
       // boxes; the box type sits at offset 4, after the size.
       return ftyp_brand(b, {"qt  "}) || sig_any(b, 4, {"moov", "mdat", "wide"});
     }},
    {"video/x-msvideo",
     [](std::string_view b) { return sig_at(b, 0, "RIFF") && sig_at(b, 8, "AVI "); }},
    {"video/x-ms-wmv",
     [](std::string_view b) { return sig_at(b, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    {"video/mpeg", [](std::string_view b) { return sig_any(b, 0, {"\0\0\x01\xBA"sv, "\0\0\x01\xB3"sv}); }},
    {"video/x-flv", [](std::string_view b) { return sig_at(b, 0, "FLV\x01"); }},
    // Audio.
    {"audio/midi", [](std::string_view b) { return sig_at(b, 0, "MThd"); }},
    {"audio/mpeg",
     [](std::string_view b) { return sig_any(b, 0, {"ID3", "\xFF\xFB", "\xFF\xF3", "\xFF\xF2"}); }},
    {"audio/m4a", [](std::string_view b) { return ftyp_brand(b, {"M4A "}); }},
    {"audio/opus",
     [](std::string_view b) { return sig_at(b, 0, "OggS") && sig_at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](std::string_view b) { return sig_at(b, 0, "OggS"); }},
    {"audio/x-flac", [](std::string_view b) { return sig_at(b, 0, "fLaC"); }},
    {"audio/x-wav",
     [](std::string_view b) { return sig_at(b, 0, "RIFF") && sig_at(b, 8, "WAVE"); }},
    {"audio/amr", [](std::string_view b) { return sig_at(b, 0, "#!AMR\n"); }},
    {"audio/aac", [](std::string_view b) { return sig_any(b, 0, {"\xFF\xF1", "\xFF\xF9"}); }},
    {"audio/x-aiff",
     [](std::string_view b) { return sig_at(b, 0, "FORM") && sig_at(b, 8, "AIFF"); }},
    {"audio/x-dsf", [](std::string_view b) { return sig_at(b, 0, "DSD \x1C\0\0\0"sv); }},
    // Fonts. Web fonts of CFF outlines carry the flavour "OTTO" in place of
    // 00 01 00 00; both are fonts.
    {"application/font-woff",
     [](std::string_view b) {
       // Both the tag and the flavour after it must match, and "wOFF" and "wOF2" give the same
       // type. A font with another flavour goes on down the table, and the extension table has no
       // entry for "woff" or "woff2".
       return sig_any(b, 0, {"wOFF", "wOF2"}) && sig_any(b, 4, {"\0\x01\0\0"sv, "OTTO"});
     }},
    {"application/font-sfnt", [](std::string_view b) { return sig_at(b, 0, "\0\x01\0\0\0"sv); }},
    {"application/font-sfnt", [](std::string_view b) { return sig_at(b, 0, "OTTO\0"sv); }},
    // Office documents.
    {"application/x-ole-storage",
     [](std::string_view b) { return sig_at(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](std::string_view b) { return zip_first_member(b, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](std::string_view b) { return zip_first_member(b, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](std::string_view b) { return zip_first_member(b, "ppt/"); }},
    {"application/vnd.oasis.opendocument.text",
     [](std::string_view b) {
       // This is a prefix test, so a longer type that begins the same way, such as one ending in
       // "text-template", matches as well.
       return zip_first_member(b, "mimetypeapplication/vnd.oasis.opendocument.text");
     }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](std::string_view b) {
       return zip_first_member(b, "mimetypeapplication/vnd.oasis.opendocument.spreadsheet");
     }},
    {"application/vnd.oasis.opendocument.presentation",
     [](std::string_view b) {
       return zip_first_member(b, "mimetypeapplication/vnd.oasis.opendocument.presentation");
     }},
    {"application/rtf", [](std::string_view b) { return sig_at(b, 0, "{\\rtf"); }},
    {"application/pdf", [](std::string_view b) { return sig_at(b, 0, "%PDF-"); }},
    // Archives and other containers.
    {"application/zip",
     [](std::string_view b) {
       // The more specific zip-based entries have already been tried, so an archive with an
       // ordinary first member, such as "a.txt", ends here.
       return sig_any(b, 0, {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv});
     }},
    {"application/x-tar", [](std::string_view b) { return sig_at(b, 257, "ustar"); }},
    {"application/vnd.rar", [](std::string_view b) { return sig_at(b, 0, "Rar!\x1A\x07"); }},
    {"application/gzip", [](std::string_view b) { return sig_at(b, 0, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](std::string_view b) { return sig_at(b, 0, "BZh"); }},
    {"application/x-7z-compressed",
     [](std::string_view b) { return sig_at(b, 0, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](std::string_view b) { return sig_at(b, 0, "\xFD" "7zXZ\0"sv); }},
    {"application/x-shockwave-flash",
     [](std::string_view b) { return sig_any(b, 0, {"FWS", "CWS", "ZWS"}); }},
    {"application/postscript", [](std::string_view b) { return sig_at(b, 0, "%!PS"); }},
    {"application/vnd.sqlite3", [](std::string_view b) { return sig_at(b, 0, "SQLite format 3\0"sv); }},
    {"application/x-nintendo-nes-rom", [](std::string_view b) { return sig_at(b, 0, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](std::string_view b) { return sig_at(b, 0, "Cr24"); }},
    {"application/vnd.ms-cab-compressed",
     [](std::string_view b) { return sig_any(b, 0, {"MSCF\0\0\0\0"sv, "ISc("}); }},
    {"application/vnd.debian.binary-package",
     [](std::string_view b) { return sig_at(b, 0, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](std::string_view b) { return sig_at(b, 0, "!<arch>\n"); }},
    {"application/x-compress", [](std::string_view b) { return sig_any(b, 0, {"\x1F\xA0", "\x1F\x9D"}); }},
    {"application/x-lzip", [](std::string_view b) { return sig_at(b, 0, "LZIP"); }},
    {"application/x-rpm", [](std::string_view b) { return sig_at(b, 0, "\xED\xAB\xEE\xDB"); }},
    {"application/zstd", [](std::string_view b) { return sig_at(b, 0, "\x28\xB5\x2F\xFD"); }},
    {"application/x-lz4", [](std::string_view b) { return sig_at(b, 0, "\x04\x22\x4D\x18"); }},
    {"application/x-cpio",
     [](std::string_view b) { return sig_any(b, 0, {"070707", "070701", "070702", "\xC7\x71"}); }},
    {"application/dicom", [](std::string_view b) { return sig_at(b, 128, "DICM"); }},
    {"application/vnd.apache.parquet", [](std::string_view b) { return sig_at(b, 0, "PAR1"); }},
    // Text kinds, last: they are the least specific.
    {"text/html", is_html},
    {"text/xml", [](std::string_view b) { return sig_at(b, 0, "<?xml "); }},
    {"text/x-shellscript", [](std::string_view b) { return sig_at(b, 0, "#!"); }},
};

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Extensions are written without the dot and compared whole and with exact case, so "json" does
// not catch "jsonld" and "JS" finds nothing. Each one appears once, which leaves the order free.
constexpr ExtensionType kExtensionTypes[] = {
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
};

}  // namespace

// An empty result means that no signature matched. Empty content always ends that way, because
// each matcher needs at least one byte, and so an empty ".txt" file gets its type from the
// extension.
std::string_view sniff_content_type(std::string_view bytes) {
  for (const auto& s : kSignatures) {
    if (s.matches(bytes)) return s.type;
  }
  return {};
}

std::string_view content_type_by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  // Only the part after the last dot counts: "sw.js.map" gives "map", which has no entry. A path
  // without a dot is compared as a whole, so "projects/abc" finds nothing, while a path that is
  // just "js" would get the script type. A dot in a folder name gives a text with a slash in it,
  // such as "b/c" for "a.b/c", which matches no entry.
  std::string_view ext = dot == path.npos ? path : path.substr(dot + 1);
  for (const auto& e : kExtensionTypes) {
    if (e.extension == ext) return e.type;
  }
  // Client-side routes usually have no extension, so the default fits the page that answers them.
  return "text/html";
}

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
  // An SVG file may open with "<?xml " or a comment and would then be taken for text/xml or
  // text/html, so its extension decides alone. The test is case-sensitive: a path ending in ".SVG"
  // is still matched by its bytes.
  if (!path.ends_with(".svg")) {
    // For other paths the bytes outrank the extension: a ".txt" file that starts with "%PDF-" is
    // labelled application/pdf. Plain scripts, styles and JSON normally match no signature and are
    // labelled by the extension below.
    if (auto sniffed = sniff_content_type(bytes); !sniffed.empty()) return sniffed;
  }
  return content_type_by_extension(path);
}

}  // namespace korvel::frontend_assets
