/*
 * Steps one frame by following the saved frame-pointer chain, where the current frame pointer
 * addresses a pair of words. The reader checks the chain against the previous frame's pointer and
 * reads the pair through the cursor's block reader when one is given, or straight from the task
 * otherwise. It returns a frame built from those two words.
 */
#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/async/dzcrash_block_reader.h"
#include "crash_reporter/async/dzcrash_frame_readers.h"

dzcrash_async_frame_error_t dzcrash_async_frame_fp_reader(task_t task, dzcrash_image_list*,
                                                          const dzcrash_async_thread_state* current_frame,
                                                          const dzcrash_async_thread_state* previous_frame,
                                                          dzcrash_async_thread_state* next_frame,
                                                          dzcrash_block_reader* stack) noexcept {
    if (!dzcrash_async_thread_state_has_reg(current_frame, DZCRASH_REG_FP)) return DZCRASH_FRAME_EBADFRAME;
    const uint64_t frame_pointer = dzcrash_async_thread_state_get_reg(current_frame, DZCRASH_REG_FP);
    // A zero frame pointer marks the end of the chain.
    if (frame_pointer == 0) return DZCRASH_FRAME_ENOFRAME;

    // A caller's frame is older than its callee's, so lies above it on a stack that grows down. A
    // chain that turns back is corrupt, and following it could loop.
    if (previous_frame && dzcrash_async_thread_state_has_reg(previous_frame, DZCRASH_REG_FP)) {
        const uint64_t previous_pointer = dzcrash_async_thread_state_get_reg(previous_frame, DZCRASH_REG_FP);
        const bool grows_down = dzcrash_async_thread_state_get_stack_direction(current_frame) ==
                                DZCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN;
        // On a downward stack, a previous FP of 0x7000 and a current FP of 0x6ff0 is refused. An
        // equal value passes.
        if (grows_down ? frame_pointer < previous_pointer : frame_pointer > previous_pointer) {
            return DZCRASH_FRAME_EBADFRAME;
        }
    }

    // The caller's frame pointer, then the return address, each one general register wide.
    const size_t word = dzcrash_async_thread_state_get_greg_size(current_frame);
    // Both paths read at frame_pointer with offset 0. The block reader can serve the read from its
    // cached block without another copy from the task.
    const auto read = [&](void* destination, dzcrash_vm_size_t length) {
        return stack ? dzcrash_block_reader_read(stack, frame_pointer, 0, destination, length)
                     : dzcrash_safe_read(task, frame_pointer, 0, destination, length);
    };
    uint64_t words[2] = {0, 0};
    // For example, on 64-bit with FP 0x16fdff000 the caller's FP is read at 0x16fdff000 and the
    // return address at 0x16fdff008. A 32-bit frame reads two 4-byte words at FP and FP+4 and
    // widens them.
    if (word == 8) {
        if (read(words, sizeof words) != DZCRASH_ESUCCESS) return DZCRASH_FRAME_EBADFRAME;
    } else {
        uint32_t narrow[2];
        if (read(narrow, sizeof narrow) != DZCRASH_ESUCCESS) return DZCRASH_FRAME_EBADFRAME;
        words[0] = narrow[0];
        words[1] = narrow[1];
    }

    // Copied and then cleared, so the new state starts from the current frame's state with no
    // registers set. Only FP and IP are then filled in.
    dzcrash_async_thread_state_copy(next_frame, current_frame);
    dzcrash_async_thread_state_clear_all_regs(next_frame);
    dzcrash_async_thread_state_set_reg(next_frame, DZCRASH_REG_FP, words[0]);
    dzcrash_async_thread_state_set_reg(next_frame, DZCRASH_REG_IP, words[1]);
    return DZCRASH_FRAME_ESUCCESS;
}
