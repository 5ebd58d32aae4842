/*
 * Checks how a file's path and leading bytes decide its content type. One table of rows runs
 * through content_type_for, and the byte samples above it are shared between rows. Rows whose
 * bytes and extension disagree show which of the two wins. A second test gives cut-off signatures
 * to sniff_content_type and then to content_type_for, so the fallback is seen from both sides.
 */
#include "desktop/frontend/assets/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::frontend_assets {
namespace {

using namespace std::string_literals;

// Path and bytes are std::string so that samples can hold NUL bytes. The expected type can stay a
// plain C string, because comparing it with the returned string_view compares the text and not the
// pointers.
struct TypeCase {
  const char* name;
  std::string path;
  std::string bytes;
  const char* type;
};

// The s suffix keeps the full literal length. Without it the string would end at the first NUL:
// kIco would be empty and kPng would lose its IHDR part.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string kJpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF"s;
const std::string kWebp = "RIFF\x24\0\0\0WEBPVP8 "s;
const std::string kIco = "\0\0\x01\0\x01\0"s;
const std::string kWoff = "wOFF\0\x01\0\0\0\0"s;
const std::string kWoff2 = "wOF2\0\x01\0\0\0\0"s;
// Differs from kWoff2 in the four bytes after "wOF2", so the row using it shows that both variants
// are recognised.
const std::string kWoff2Cff = "wOF2OTTO\0\0"s;
const std::string kTtf = "\0\x01\0\0\0\x10\0\x80"s;
// Used under two paths: "sitemap.xml" gives text/xml, while "assets/logo.svg" gives image/svg+xml
// for the very same bytes.
const std::string kXml = "<?xml version=\"1.0\"?><a/>"s;

// Rows named "a.bin" would get application/octet-stream from the extension, so another type there
// can only come from the bytes. Filler places the inner markers: "OpusHead" starts at 4 + 24 = 28,
// "mimetype" at 4 + 26 = 30. The "ftyp" samples are split into two literals because a hex escape
// takes every hex digit that follows, and the "f" would be read as part of it.
const TypeCase kCases[] = {
    // Signatures decide before the extension does.
    {"png", "icons/icon.png", kPng, "image/png"},
    {"jpeg", "assets/a.jpg", kJpeg, "image/jpeg"},
    {"webp", "assets/a.webp", kWebp, "image/webp"},
    {"ico", "favicon.ico", kIco, "image/vnd.microsoft.icon"},
    {"woff", "assets/f.woff", kWoff, "application/font-woff"},
    {"woff2", "assets/f.woff2", kWoff2, "application/font-woff"},
    {"woff2 with CFF outlines", "assets/f.woff2", kWoff2Cff, "application/font-woff"},
    {"truetype", "assets/f.ttf", kTtf, "application/font-sfnt"},
    {"png bytes under a script name", "assets/x.js", kPng, "image/png"},
    {"xml", "sitemap.xml", kXml, "text/xml"},
    {"gif", "a.gif", "GIF89a\x01\0"s, "image/gif"},
    {"gzip", "a.bin", "\x1F\x8B\x08\0"s, "application/gzip"},
    {"zip", "a.bin", "PK\x03\x04\x14\0"s, "application/zip"},
    {"pdf", "a.bin", "%PDF-1.7"s, "application/pdf"},
    {"wasm", "a.bin", "\0asm\x01\0\0\0"s, "application/wasm"},
    {"cr2 before tiff", "a.bin", "II*\0\x10\0\0\0CR\x02\0"s, "image/x-canon-cr2"},
    {"tiff", "a.bin", "II*\0\x08\0\0\0"s, "image/tiff"},
    {"avif", "a.bin",
     "\0\0\0\x1C"
     "ftypavif"s,
     "image/avif"},
    {"mp4", "a.bin",
     "\0\0\0\x18"
     "ftypisom"s,
     "video/mp4"},
    {"ogg opus before ogg", "a.bin", "OggS" + std::string(24, '\0') + "OpusHead", "audio/opus"},
    {"epub before zip", "a.bin",
     "PK\x03\x04" + std::string(26, '\0') + "mimetypeapplication/epub+zip", "application/epub+zip"},
    {"shell script", "run", "#!/bin/sh\necho\n", "text/x-shellscript"},
    // HTML: an opening after leading white space, any case, then ">" or " ".
    {"doctype", "index.html", "<!DOCTYPE html>\n<html>", "text/html"},
    {"doctype after white space", "x.txt", " \t\r\n\f<!doctype HTML>", "text/html"},
    {"html page under a script name", "assets/missing.js", "<html lang=en>", "text/html"},
    {"comment opening", "x.txt", "<!-- note -->", "text/html"},
    {"paragraph", "x.txt", "<p>hi</p>", "text/html"},
    {"pre is not p", "x.txt", "<pre>hi</pre>", "text/plain"},
    {"opening at end of file", "x.txt", "<p", "text/plain"},
    {"br", "x.txt", "<BR>", "text/html"},
    // An SVG path skips the signatures: its XML would pass for text/xml.
    {"svg", "assets/logo.svg", kXml, "image/svg+xml"},
    {"missing svg answered with the page", "assets/missing.svg", "<!DOCTYPE html>",
     "image/svg+xml"},
    // No signature: the extension, compared exactly.
    {"script", "assets/app.js", "export const a = 1;", "text/javascript"},
    {"module script", "assets/app.mjs", "export {}", "text/javascript"},
    {"style", "assets/a.css", "body{}", "text/css"},
    {"less", "a.less", "a{}", "text/css"},
    {"json", "manifest.json", "{\"name\":1}", "application/json"},
    {"json-ld", "a.jsonld", "{}", "application/ld+json"},
    {"text", "robots.txt", "User-agent: *", "text/plain"},
    {"csv", "a.csv", "a,b", "text/csv"},
    {"rtf by extension", "a.rtf", "plain", "application/rtf"},
    {"bin", "a.bin", "\x01\x02"s, "application/octet-stream"},
    {"ico by extension", "a.ico", "plain", "image/vnd.microsoft.icon"},
    {"mp4 by extension", "a.mp4", "plain", "video/mp4"},
    {"web manifest", "favicon/site.webmanifest", "{}", "text/html"},
    {"source map", "sw.js.map", "{\"version\":3}", "text/html"},
    {"case counts", "APP.JS", "export {}", "text/html"},
    {"no dot: the whole path is the extension", "js", "x", "text/javascript"},
    {"no dot, unknown", "projects/abc", "x", "text/html"},
    {"empty file", "assets/empty.txt", "", "text/plain"},
    {"last dot counts", "a.js.map", "x", "text/html"},
};

TEST(ContentType, BySignatureThenExtension) {
  for (const auto& c : kCases) {
    // Names the failing row. EXPECT_EQ does not stop the loop, so one run reports every row that
    // is wrong.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_for(c.path, c.bytes), c.type);
  }
}

// The path "x.txt" is chosen because its text/plain differs from the text/html given for unknown
// extensions, so a pass proves that the extension table was asked.
TEST(ContentType, TooShortForASignatureFallsBackToTheExtension) {
  // Prefixes of real signatures are not matches.
  for (std::string bytes :
       {"\x89PNG"s, "\xFF\xD8"s, "RIFF\0\0\0\0WEB"s, "wOF2\0\x01"s, "\0\x01\0\0"s}) {
    // The samples are mostly unprintable, so their length labels them: 4, 2, 11, 6 and 4 bytes.
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(sniff_content_type(bytes), "");
    EXPECT_EQ(content_type_for("x.txt", bytes), "text/plain");
  }
}

}  // namespace
}  // namespace korvel::frontend_assets
