/*
 * Steps one frame by evaluating DWARF call-frame information. The reader maps the frame section of
 * the image holding the lookup address. step then finds the FDE covering it, using the section's
 * search table when one came with it, and parses the FDE's CIE. It runs the CIE's initial
 * instructions and then the FDE's instructions up to the address, and applies the resulting rules
 * to the current registers. step is instantiated for 64- or 32-bit words to match the section.
 */
#include "crash_reporter/async/dzcrash_async_dwarf_cfa_state.h"
#include "crash_reporter/async/dzcrash_async_dwarf_section.h"
#include "crash_reporter/async/dzcrash_frame_readers.h"

namespace dzcrash::async {
namespace {

// T is the unsigned word type used for addresses and pointer decoding, and S is its signed
// counterpart, both passed to the rule evaluator.
template <typename T, typename S>
dzcrash_async_frame_error_t step(task_t task, const dwarf_frame_section& mapped, uint64_t pc,
                                 const dzcrash_async_thread_state* current_frame,
                                 dzcrash_async_thread_state* next_frame,
                                 dzcrash_block_reader* stack) noexcept {
    const dzcrash_async_mobject_t* section = &mapped.mobj;
    const dzcrash_async_byteorder_t* byteorder = mapped.byteorder;
    dwarf_frame_reader reader;
    dwarf_frame_reader_init(&reader, section, byteorder, mapped.m64, mapped.debug_frame);
    // Without a table, the reader searches the section on its own.
    if (mapped.table_count != 0)
        dwarf_frame_reader_use_search_table(&reader, &mapped.table, mapped.table_count, mapped.table_base);
    dzcrash_async_dwarf_fde_info_t fde;
    // When no FDE covers the pc, ENOTSUP lets a later reader try.
    if (dwarf_frame_reader_find_fde(&reader, 0, pc, &fde) != DZCRASH_ESUCCESS) return DZCRASH_FRAME_ENOTSUP;

    const dzcrash_vm_address_t base = dzcrash_async_mobject_base_address(section);
    const gnu_ehptr_reader<T> pointers(byteorder);
    dzcrash_async_dwarf_cie_info_t cie;
    // The FDE names its CIE by offset into the section, so adding the section's base address gives
    // where to parse it.
    if (dzcrash_async_dwarf_cie_info_init<T>(&cie, section, byteorder, &pointers, base + fde.cie_offset) !=
        DZCRASH_ESUCCESS) {
        return DZCRASH_FRAME_ENOTSUP;
    }

    dwarf_cfa_state<T, S> rules;
    const T target = static_cast<T>(pc);
    const T start = static_cast<T>(fde.pc_start);
    // The order matters: the CIE's initial instructions set the default rules, then the FDE's
    // instructions, run from pc_start up to target, change them on the same rules object.
    if (rules.eval_program(section, target, start, &cie, &pointers, byteorder, base,
                           static_cast<dzcrash_vm_off_t>(cie.initial_instructions_offset),
                           cie.initial_instructions_length) != DZCRASH_ESUCCESS ||
        rules.eval_program(section, target, start, &cie, &pointers, byteorder, base,
                           static_cast<dzcrash_vm_off_t>(fde.fde_instruction_offset),
                           fde.fde_instruction_length) != DZCRASH_ESUCCESS) {
        return DZCRASH_FRAME_ENOTSUP;
    }
    dzcrash_async_thread_state found;
    // Rules were found but the caller's registers could not be recovered from them, so the walk
    // ends here for this reader.
    if (rules.apply_state(task, &cie, current_frame, byteorder, &found, stack) != DZCRASH_ESUCCESS)
        return DZCRASH_FRAME_ENOFRAME;
    // next_frame is written only on success, as the reader contract requires.
    dzcrash_async_thread_state_copy(next_frame, &found);
    return DZCRASH_FRAME_ESUCCESS;
}

}  // namespace
}  // namespace dzcrash::async

dzcrash_async_frame_error_t dzcrash_async_frame_dwarf_reader(task_t task, dzcrash_image_list* image_list,
                                                             const dzcrash_async_thread_state* current_frame,
                                                             const dzcrash_async_thread_state* previous_frame,
                                                             dzcrash_async_thread_state* next_frame,
                                                             dzcrash_block_reader* stack) noexcept {
    if (!dzcrash_async_thread_state_has_reg(current_frame, DZCRASH_REG_IP)) return DZCRASH_FRAME_EBADFRAME;
    const uint64_t pc = dzcrash_async_thread_state_get_reg(current_frame, DZCRASH_REG_IP);
    if (pc == 0 || image_list == nullptr) return DZCRASH_FRAME_ENOTSUP;
    // A frame reached by unwinding holds a return address, which after a call that never returns
    // (abort) lies past the end of its function: the call itself, one byte back, is what the
    // function's rules describe. The thread's first frame stands at the instruction it was running.
    const uint64_t lookup = previous_frame ? pc - 1 : pc;

    using namespace dzcrash::async;
    dwarf_frame_section section;
    const dzcrash_error_t mapped = dwarf_frame_section_map(image_list, lookup, &section);
    // ENOTFOUND, meaning no image or frame section covers the address, becomes ENOTSUP; any other
    // mapping failure becomes ENOFRAME. The cursor asks the next reader in either case, so the
    // difference shows only when this reader is the last one asked.
    if (mapped == DZCRASH_ENOTFOUND) return DZCRASH_FRAME_ENOTSUP;
    if (mapped != DZCRASH_ESUCCESS) return DZCRASH_FRAME_ENOFRAME;
    // The section's word width selects the instantiation: 64-bit sections use long long types,
    // others int.
    const dzcrash_async_frame_error_t result =
        section.m64
            ? step<unsigned long long, long long>(task, section, lookup, current_frame, next_frame, stack)
            : step<unsigned int, int>(task, section, lookup, current_frame, next_frame, stack);
    // Freed only after step, because step reads through the section's views.
    dwarf_frame_section_free(&section);
    return result;
}
