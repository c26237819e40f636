// A walk over the EFI_SIGNATURE_LIST records of a db, dbx or dbt variable.
// Every size comes from the variable: a list that does not fit what is left
// ends the walk, and a list whose header or entry size makes no sense is
// passed over without looking at its entries.
#pragma once

#include "imageauth/decisions.h"

namespace imageauth {

struct SignatureListView {
  EFI_SIGNATURE_LIST Header;
  UINTN EntriesOffset;  // from the start of the variable data
  UINTN EntryCount;     // 0 for a list passed over
};

// Reads the list at *Offset and moves *Offset past it; FALSE at the end of
// the data or at a list that does not fit.
inline BOOLEAN NextSignatureList(const UINT8 *Data, UINTN DataSize, UINTN *Offset, SignatureListView *View) {
  if (Data == nullptr || *Offset > DataSize || DataSize - *Offset < sizeof(EFI_SIGNATURE_LIST)) return FALSE;
  UINTN start = *Offset;
  common::CopyBytes(&View->Header, Data + start, sizeof(EFI_SIGNATURE_LIST));
  UINTN listSize = View->Header.SignatureListSize;
  if (listSize < sizeof(EFI_SIGNATURE_LIST) || listSize > DataSize - start) return FALSE;
  *Offset = start + listSize;
  View->EntriesOffset = 0;
  View->EntryCount = 0;
  UINTN body = listSize - sizeof(EFI_SIGNATURE_LIST);
  // An entry must at least hold its owner GUID; a zero size would divide by
  // zero.
  if (View->Header.SignatureHeaderSize > body || View->Header.SignatureSize < EFI_SIGNATURE_DATA_HEADER_SIZE) {
    return TRUE;
  }
  View->EntriesOffset = start + sizeof(EFI_SIGNATURE_LIST) + View->Header.SignatureHeaderSize;
  View->EntryCount = (body - View->Header.SignatureHeaderSize) / View->Header.SignatureSize;
  return TRUE;
}

}  // namespace imageauth
