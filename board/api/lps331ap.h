// LPS331AP pressure sensor on I2C.
#pragma once

#include <cstdint>

enum lps331ap_datarate_t : uint8_t {
    LPS331AP_P_ONESHOT = 0x00,
    LPS331AP_P_1HZ_T_1HZ = 0x10,
    LPS331AP_P_7HZ_T_1HZ = 0x20,
    LPS331AP_P_12_5HZ_T_1HZ = 0x30,
    LPS331AP_P_25HZ_T_1HZ = 0x40,
    LPS331AP_P_7HZ_T_7HZ = 0x50,
    LPS331AP_P_12_5HZ_T_12_5HZ = 0x60,
    LPS331AP_P_25HZ_T_25HZ = 0x70,
};

void lps331ap_set_datarate(lps331ap_datarate_t rate);
int lps331ap_read_pres(uint32_t* pres); // 0 on success; the raw 24-bit reading
void lps331ap_powerdown();
