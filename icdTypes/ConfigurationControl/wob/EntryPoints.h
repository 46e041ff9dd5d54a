#pragma once
// Entry points are C-linkage functions exported under their plain names:
// "generated_wob_" + kind + "_" + the qualified type name with "::" as "_".
#define TOV_CC_ENTRY_POINT extern "C" __attribute__((visibility("default")))
