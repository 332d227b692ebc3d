// The dial-up manager's exception types.
#pragma once

#include "platform/TorvaneError.h"

// A dial-up call whose failure ends the operation, e.g. "Call of
// RasGetEntryProperties failed for "…" while a manager reads its phone book.
class ERasError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

// An index outside a list: "List index out of bounds (%d)".
class EListError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};
