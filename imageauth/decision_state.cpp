/*
 * Holds the driver-wide decision record; resetting zeroes it without freeing what its pointers
 * refer to.
 */
#include "imageauth/decisions.h"

namespace imageauth {

DecisionState gDecisionState;

void ResetDecisionState() { common::ZeroBytes(&gDecisionState, sizeof(gDecisionState)); }

}  // namespace imageauth
