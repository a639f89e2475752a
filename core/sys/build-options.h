// The image's build options as compile-time constants.
#pragma once

#if defined(RPL_RESTORE_UID) && !defined(RPL_RESTORE)
#error "RPL_RESTORE_UID needs RPL_RESTORE"
#endif

#ifdef RPL_RESTORE
// Defined in both builds so that if constexpr can test it; outside templates the discarded branch
// must still compile.
inline constexpr bool rpl_restore_enabled = true;
#else
inline constexpr bool rpl_restore_enabled = false;
#endif

#ifdef RPL_RESTORE_UID
// True only together with rpl_restore_enabled, as the check above enforces.
inline constexpr bool rpl_restore_uid_enabled = true;
#else
inline constexpr bool rpl_restore_uid_enabled = false;
#endif

#ifdef EVAL_LEGACY_LOG
inline constexpr bool eval_legacy_log = true;
#else
inline constexpr bool eval_legacy_log = false;
#endif
