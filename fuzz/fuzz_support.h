/* What the fuzz targets of the runner's text surfaces share: a reader of the input, texts that are now
 * raw bytes and now the words the code looks for, and the report of a broken invariant. Linked with
 * fuzz_support.cpp, which is their LLVMFuzzerInitialize too. */
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>

/* Reads the input front to back; past its end every read gives 0. */
class FuzzInput {
public:
  FuzzInput (const uint8_t *data, size_t size) : data_ (data), size_ (size) {}
  bool done () const { return pos_ >= size_; }
  uint8_t byte () { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16 () { return static_cast<uint16_t> (byte () | byte () << 8); }
  int32_t i32 ()
  {
    return static_cast<int32_t> (static_cast<uint32_t> (u16 ()) | static_cast<uint32_t> (u16 ()) << 16);
  }

  /* A length byte, then that many bytes (up to a NUL, which no C string holds); a length byte from
   * 0xf0 on picks one of words instead (count of them), and 0xef a length of the next two bytes, for
   * the long texts. */
  std::string text (const char *const *words = nullptr, size_t count = 0)
  {
    uint8_t length = byte ();
    if (length >= 0xf0 && count > 0)
      return words[(length - 0xf0) % count];
    size_t n = length == 0xef ? u16 () : length;
    std::string out;
    for (; n > 0 && !done (); n--) {
      char c = static_cast<char> (byte ());
      if (c != '\0')
        out.push_back (c);
    }
    return out;
  }

  /* Everything that is left, as one text (up to the first NUL). */
  std::string rest ()
  {
    std::string out;
    while (!done ()) {
      char c = static_cast<char> (byte ());
      if (c == '\0')
        break;
      out.push_back (c);
    }
    pos_ = size_;
    return out;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

/* Aborts with "invariant broken: ..." (the line scripts/fuzz looks for) unless ok. */
[[gnu::format (printf, 2, 3)]] void fuzz_check (bool ok, const char *format, ...);

/* Text as a message may quote it: escaped, and cut to a screenful. */
std::string fuzz_quote (const std::string &text);

/* An error of a parser of settings: one line of at most 200 bytes. */
void fuzz_check_error_line (const GError *error, const char *what);
/* The same for the message as it is written. */
void fuzz_check_error_line (const std::string &message, const char *what);
