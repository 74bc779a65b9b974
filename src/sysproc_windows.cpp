/*
 * Marks the child record with the hidden-window flag and nothing else.
 */
#include "sysproc_windows.h"

namespace quorvel {

void applySysProcAttr(ChildRecord& c) { c.sys_proc_attr.hide_window = true; }

}  // namespace quorvel
