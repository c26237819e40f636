// What the launcher reports about the boot flow it drives: the step hook,
// the deferred images imageauth offers, and imageauth's execution records.
#pragma once

#include "firmware/launcher/launcher_state.h"

namespace firmware::launcher {

// Installs the BdsStepHookProtocol that writes each step number.
EFI_STATUS InstallStepHook();

// The firmware may publish a deferred-image interface of its own; imageauth's
// is the one that appears while imageauth starts. Remember which exist now.
void NoteFirmwareDeferredImageInterfaces();

// Puts a logging wrapper around imageauth's GetImageInfo, so the log shows
// every time the boot flow asks it for deferred images.
void WatchDeferredImages();

// Logs every LoadImage call made through the boot services table from now
// on (the boot flow's included), with the step it happened in.
void WatchLoadImage();

// Lists the deferred images imageauth holds right now.
void PrintDeferredImages(const char *when);

// Lists the EFI_IMAGE_EXECUTION_INFO_TABLE records.
void PrintExecutionRecords(const char *when);

}  // namespace firmware::launcher
