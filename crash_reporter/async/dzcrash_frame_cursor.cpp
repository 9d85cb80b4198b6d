/*
 * Drives a stack walk over an ordered set of frame readers. Either init stores the task, the image
 * list and a block reader bound to the cursor's own buffer, takes an extra send-right reference
 * that free drops, and sets the starting frame. The first call to next_with_readers reports that
 * frame unchanged. Each later call asks the readers in order and, on success, shifts frame into
 * prev_frame and the found frame into frame. Register queries look only at the current frame.
 */
#include "crash_reporter/async/dzcrash_frame_cursor.h"

#include "crash_reporter/async/dzcrash_frame_readers.h"
#include "platform/mach/mach_port.h"

namespace {

// Tried in this order by cursor_next. The first reader that succeeds wins, so both table-driven
// readers are asked before the frame-pointer chain.
constexpr dzcrash_async_frame_reader_t kReaders[] = {
    dzcrash_async_frame_compact_unwind_reader,
    dzcrash_async_frame_dwarf_reader,
    dzcrash_async_frame_fp_reader,
};

// Nothing executes in the first page, which stays unmapped to catch null pointers: an instruction
// pointer there is the end of the chain (or its garbage), not a frame.
constexpr uint64_t kLowestCodeAddress = 4096;

// Shared by both inits. Depth 0 makes the next step report the starting registers, and the block
// reader is bound to the cursor's own stack_block.
void startWalk(dzcrash_async_frame_cursor* cursor, task_t task, dzcrash_image_list* image_list) {
    cursor->task = task;
    cursor->image_list = image_list;
    cursor->depth = 0;
    dzcrash_block_reader_init(&cursor->stack, task, cursor->stack_block, sizeof cursor->stack_block);
}

}  // namespace

dzcrash_async_frame_error_t dzcrash_async_frame_cursor_init(dzcrash_async_frame_cursor* cursor, task_t task,
                                                            const dzcrash_async_thread_state* thread_state,
                                                            dzcrash_image_list* image_list) noexcept {
    startWalk(cursor, task, image_list);
    // Balanced by the deallocate in dzcrash_async_frame_cursor_free.
    mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
    dzcrash_async_thread_state_copy(&cursor->frame, thread_state);
    return DZCRASH_FRAME_ESUCCESS;
}

dzcrash_async_frame_error_t dzcrash_async_frame_cursor_thread_init(dzcrash_async_frame_cursor* cursor,
                                                                   task_t task, thread_t thread,
                                                                   dzcrash_image_list* image_list) noexcept {
    startWalk(cursor, task, image_list);
    // Taken before the registers are read, so even a failed read leaves a reference that
    // cursor_free must drop.
    mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
    if (dzcrash_async_thread_state_from_thread(&cursor->frame, thread) != DZCRASH_ESUCCESS) {
        return DZCRASH_FRAME_EINTERNAL;
    }
    return DZCRASH_FRAME_ESUCCESS;
}

dzcrash_async_frame_error_t dzcrash_async_frame_cursor_next(dzcrash_async_frame_cursor* cursor) noexcept {
    return dzcrash_async_frame_cursor_next_with_readers(cursor, kReaders,
                                                        sizeof kReaders / sizeof kReaders[0]);
}

dzcrash_async_frame_error_t dzcrash_async_frame_cursor_next_with_readers(
    dzcrash_async_frame_cursor* cursor, const dzcrash_async_frame_reader_t* readers,
    size_t reader_count) noexcept {
    // The first step only counts the starting frame. Readers are consulted from the second step
    // on.
    if (cursor->depth == 0) {
        cursor->depth = 1;
        return DZCRASH_FRAME_ESUCCESS;
    }
    if (reader_count == 0) return DZCRASH_FRAME_EINVAL;
    // At depth 1 the current frame is the thread's own state, so readers get no previous frame.
    // The DWARF reader relies on this to look up the pc itself rather than pc - 1.
    const dzcrash_async_thread_state* previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;
    dzcrash_async_thread_state found;
    dzcrash_async_frame_error_t result = DZCRASH_FRAME_EUNKNOWN;
    // Each reader writes `found` only on success. When none succeeds, result ends as the last
    // reader's error.
    for (size_t i = 0; i < reader_count; ++i) {
        result =
            readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &found, &cursor->stack);
        if (result == DZCRASH_FRAME_ESUCCESS) break;
    }
    if (result != DZCRASH_FRAME_ESUCCESS) return result;
    // Checked even after a reader succeeds. A found instruction pointer of 0 or 4096 ends the walk
    // with ENOFRAME, while 4097 is accepted as a frame.
    if (!dzcrash_async_thread_state_has_reg(&found, DZCRASH_REG_IP) ||
        dzcrash_async_thread_state_get_reg(&found, DZCRASH_REG_IP) <= kLowestCodeAddress) {
        return DZCRASH_FRAME_ENOFRAME;
    }
    // Frames move only here, after every check, so a failed step leaves frame, prev_frame and
    // depth as they were.
    dzcrash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
    dzcrash_async_thread_state_copy(&cursor->frame, &found);
    cursor->depth += 1;
    return DZCRASH_FRAME_ESUCCESS;
}

dzcrash_async_frame_error_t dzcrash_async_frame_cursor_get_reg(const dzcrash_async_frame_cursor* cursor,
                                                               dzcrash_regnum_t reg,
                                                               uint64_t* value) noexcept {
    if (!dzcrash_async_thread_state_has_reg(&cursor->frame, reg)) return DZCRASH_FRAME_ENOTSUP;
    *value = dzcrash_async_thread_state_get_reg(&cursor->frame, reg);
    return DZCRASH_FRAME_ESUCCESS;
}

const char* dzcrash_async_frame_cursor_get_regname(const dzcrash_async_frame_cursor* cursor,
                                                   dzcrash_regnum_t reg) noexcept {
    return dzcrash_async_thread_state_get_reg_name(&cursor->frame, reg);
}

size_t dzcrash_async_frame_cursor_get_regcount(const dzcrash_async_frame_cursor* cursor) noexcept {
    return dzcrash_async_thread_state_get_reg_count(&cursor->frame);
}

void dzcrash_async_frame_cursor_free(dzcrash_async_frame_cursor* cursor) noexcept {
    // Drops the reference taken by either init.
    if (cursor->task != MACH_PORT_NULL) mach_port_deallocate(mach_task_self(), cursor->task);
}
