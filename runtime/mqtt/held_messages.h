/* The ids of the messages that libmosquitto holds until the broker acknowledges them. */
#pragma once

#include <glib.h>

#include <cstdint>
#include <vector>

class HeldMessages {
public:
  void add (int mid)
  {
    uint64_t &word = bits_[index (mid)];
    count_ += (word & bit (mid)) == 0;
    word |= bit (mid);
  }
  /* false for an id not held. */
  bool remove (int mid)
  {
    uint64_t &word = bits_[index (mid)];
    if ((word & bit (mid)) == 0)
      return false;
    word &= ~bit (mid);
    count_--;
    return true;
  }
  void clear ()
  {
    bits_.assign (bits_.size (), 0);
    count_ = 0;
  }
  guint count () const { return count_; }

private:
  static size_t index (int mid) { return static_cast<guint16> (mid) / 64; }
  static uint64_t bit (int mid) { return uint64_t{1} << (static_cast<guint16> (mid) % 64); }
  std::vector<uint64_t> bits_ = std::vector<uint64_t> (65536 / 64);
  guint count_ = 0;
};
