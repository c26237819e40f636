// Everything a driver needs from the base definitions in one include.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/guid.h"
#include "uefi/hob.h"
#include "uefi/load_option.h"
#include "uefi/memory.h"
#include "uefi/status.h"
#include "uefi/tables.h"
#include "uefi/time.h"
