// A doubly linked list threaded through its records: each record carries
// its own Forward and Backward pointers, the list its Head, Tail and Count.
// It allocates nothing and owns nothing; whoever unlinks a record releases
// it. A zeroed list is empty, so the list can sit in a zeroed state record.
#pragma once

#include "uefi/base.h"

namespace common {

template <typename Record>
struct IntrusiveList {
  UINTN Count;
  Record *Head;
  Record *Tail;

  void Append(Record *Entry) {
    Entry->Forward = nullptr;
    Entry->Backward = Tail;
    if (Tail != nullptr) {
      Tail->Forward = Entry;
    } else {
      Head = Entry;
    }
    Tail = Entry;
    ++Count;
  }

  // Entry must be on this list; its own links are left as they were.
  void Unlink(Record *Entry) {
    if (Entry->Backward != nullptr) {
      Entry->Backward->Forward = Entry->Forward;
    } else {
      Head = Entry->Forward;
    }
    if (Entry->Forward != nullptr) {
      Entry->Forward->Backward = Entry->Backward;
    } else {
      Tail = Entry->Backward;
    }
    if (Count != 0) --Count;
  }
};

}  // namespace common
