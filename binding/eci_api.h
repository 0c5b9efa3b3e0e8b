// The C interface of a speech engine library, as this server uses it.
//
// ECI_ENTRY_POINTS is the one list of the 17 entry points, in binding order.
// Everything that names them is generated from it: the typed table the server
// binds (EntryPoints), the binder that looks each one up, and the exported
// declarations that our own engine libraries implement. A library that lacks
// one of them cannot be used, even the three the server never calls
// (eciGetAvailableLanguages, eciDelete, eciGetParam).
#pragma once

#include <cstdint>

// Entry points and the callback use stdcall on 32-bit Windows (the callee
// removes its arguments) and the platform's C convention everywhere else.
#if defined(_WIN32) && !defined(_WIN64)
#define ECI_CALL __stdcall
#else
#define ECI_CALL
#endif

// Marks a function as exported from an engine library.
#if defined(_WIN32)
#define ECI_EXPORT __declspec(dllexport)
#else
#define ECI_EXPORT __attribute__((visibility("default")))
#endif

// Opaque handles; the engine decides what they point at.
using EciHandle = void*;
using EciDictHandle = void*;

// Messages the engine delivers through the callback.
enum EciMessage : int {
    eci_message_waveform = 0,  // parameter: samples written at the start of the output buffer
    eci_message_index = 2,     // parameter: the index value that speech has reached
};

// Results the callback gives back to the engine.
enum EciCallbackResult : int {
    eci_callback_processed = 1,
    eci_callback_abort = 2,
};

// The callback contract.
//
// Arguments: the engine handle, the message, its parameter, a fourth argument
// the server never reads, and the user data given to eciRegisterCallback.
//
// - Thread: the engine calls back from the thread that runs synthesis: its
//   own worker thread, or, for an engine that speaks synchronously, the
//   thread inside eciSynthesize. Callbacks for one instance never overlap.
// - Buffer: on eci_message_waveform the first `parameter` samples of the
//   buffer given to eciSetOutputBuffer are valid until the callback returns;
//   the engine writes the next samples there only after that.
// - Result: eci_callback_processed (1) lets speech go on;
//   eci_callback_abort (2) ends the utterance in progress (the engine drops
//   what it had not yet spoken of it).
// - The callback may take time (the server waits there while a client's
//   queue is full). It must not let an exception or a longjmp out.
// - Deleting the calling instance from its own callback is the engine's
//   choice: an engine may refuse it, leave it undefined, or allow it (the
//   bundled engine allows it: eciDelete returns null at once, no callback
//   follows, and its worker ends once the callback has returned). The
//   server never does it: its callback calls no entry point of the engine.
// - After eciDelete has returned the instance never calls back again.
using EciCallback = int(ECI_CALL*)(EciHandle engine, int message, int parameter, int reserved,
                                   void* user_data);

// How the server calls an instance's entry points, from any of its threads:
// - one call at a time: no two entry points run at once for one instance,
//   with one exception:
// - eciStop may come at any time, while another call of the instance runs
//   on another thread (eciSynthesize of an engine that speaks synchronously,
//   for one: Stop must not wait for the utterance), though never two at once;
// - never from inside the callback, but for one case: gRPC may run another
//   call's handler inline on the thread that starts a stream write, which for
//   an engine that speaks synchronously is inside its callback; that call's
//   entry point is then made there, nested;
// - eciDelete only once no other call of the instance runs.
// An engine that speaks synchronously holds the instance for its whole
// utterance: the server's other calls of it wait until eciSynthesize
// returns, and Stop is what ends it early. Instances of one library, or of
// several, may be called at the same time as each other.
//
// Results that report success or failure, as engines give them (the others
// return a value asked for, or nothing):
//   eciNewEx            the new instance; null when it cannot be made (an
//                       unknown language, no memory).
//   eciDelete           null once the instance is gone; the handle itself
//                       when it was not deleted.
//   eciSetOutputBuffer  nonzero when the engine took the buffer; 0 when it
//                       refused it (a bad size or pointer): it then has no
//                       buffer to write audio into.
//   eciNewDict          the new dictionary; null when none could be made.
//   eciSetDict          0 when the dictionary is now the instance's; nonzero
//                       when it was refused (not one of this instance's).
//   eciLoadDict         0 when the volume was loaded; nonzero when it was not
//                       (the bundled engine: 1 the file cannot be read, 2 a
//                       bad handle or volume; the volume keeps what it held).
//   eciAddText, eciInsertIndex, eciSynthesize, eciStop, eciCopyVoice
//                       nonzero on success, 0 on failure.
// X(name, result type, parameter list)
#define ECI_ENTRY_POINTS(X)                                                                 \
    X(eciGetAvailableLanguages, int, (int* languages, int* count))                          \
    X(eciNewEx, EciHandle, (int language))                                                  \
    X(eciDelete, EciHandle, (EciHandle engine))                                             \
    X(eciSetOutputBuffer, int, (EciHandle engine, int samples, short* buffer))              \
    X(eciRegisterCallback, void, (EciHandle engine, EciCallback callback, void* user_data)) \
    X(eciAddText, int, (EciHandle engine, const char* text))                                \
    X(eciInsertIndex, int, (EciHandle engine, int index))                                   \
    X(eciSynthesize, int, (EciHandle engine))                                               \
    X(eciStop, int, (EciHandle engine))                                                     \
    X(eciSetParam, int, (EciHandle engine, int param, int value))                           \
    X(eciGetParam, int, (EciHandle engine, int param))                                      \
    X(eciSetVoiceParam, int, (EciHandle engine, int voice, int param, int value))           \
    X(eciGetVoiceParam, int, (EciHandle engine, int voice, int param))                      \
    X(eciCopyVoice, int, (EciHandle engine, int from_voice, int to_voice))                  \
    X(eciNewDict, EciDictHandle, (EciHandle engine))                                        \
    X(eciSetDict, int, (EciHandle engine, EciDictHandle dict))                              \
    X(eciLoadDict, int, (EciHandle engine, EciDictHandle dict, int volume, const char* path))

// The typed table: one function pointer per entry point, in binding order.
struct EntryPoints {
#define ECI_TABLE_SLOT(name, result, params) result(ECI_CALL* name) params = nullptr;
    ECI_ENTRY_POINTS(ECI_TABLE_SLOT)
#undef ECI_TABLE_SLOT
};

// The names in binding order, for code that walks them as data.
inline constexpr const char* eci_entry_point_names[] = {
#define ECI_NAME_ENTRY(name, result, params) #name,
    ECI_ENTRY_POINTS(ECI_NAME_ENTRY)
#undef ECI_NAME_ENTRY
};
inline constexpr int eci_entry_point_count =
    static_cast<int>(sizeof(eci_entry_point_names) / sizeof(eci_entry_point_names[0]));
static_assert(eci_entry_point_count == 17, "the engine interface has 17 entry points");

// Declarations an engine library of ours includes, so that the compiler checks
// every exported definition against the list above.
#define ECI_DECLARE_EXPORT(name, result, params) extern "C" ECI_EXPORT result ECI_CALL name params;
