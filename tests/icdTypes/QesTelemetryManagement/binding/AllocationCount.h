#pragma once
// How many times the process has called operator new so far. The counting
// replacement lives in a translation unit of its own, so that no caller sees the
// malloc/free pair behind it.
long allocationCount();
