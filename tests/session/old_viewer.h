// The older viewer's side lives with the lab's viewer, which kivview uses.
#pragma once
#include "viewer/old_viewer.h"
