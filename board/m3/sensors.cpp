// The sensor chips on I2C1: their registers as the configuration words of
// board/common set them, data-ready lines, and sample reads. Reads are done
// on the spot; their completion handler runs before the call returns.
#include "board/common/board.h"
#include "board/m3/i2c.h"
#include "board/m3/m3.h"

namespace {

using namespace m3;

// Device addresses (7 bit) and registers, from the chips' datasheets. On the
// ST chips a register address with bit 7 set reads several registers in turn.
constexpr uint8_t auto_increment = 0x80;

namespace acc {
constexpr uint8_t dev = 0x19;
constexpr uint8_t ctrl_reg1 = 0x20; // ODR[7:4], axes enable[2:0]
constexpr uint8_t ctrl_reg3 = 0x22; // I1_DRDY1: data ready on INT1
constexpr uint8_t ctrl_reg4 = 0x23; // BDU[7], FS[5:4], HR[3]
constexpr uint8_t out_x_l = 0x28;
constexpr uint8_t xyz_enable = 0x07;
constexpr uint8_t i1_drdy1 = 0x10;
constexpr uint8_t high_resolution = 0x08;
} // namespace acc

namespace mag {
constexpr uint8_t dev = 0x1E;
constexpr uint8_t cra = 0x00;     // TEMP_EN[7], DO[4:2]
constexpr uint8_t crb = 0x01;     // GN[7:5]
constexpr uint8_t mr = 0x02;      // MD[1:0]
constexpr uint8_t out_x_h = 0x03; // X, Z, Y, each most significant byte first
constexpr uint8_t mode_sleep = 0x03;
} // namespace mag

namespace gyr {
constexpr uint8_t dev = 0x68;
constexpr uint8_t ctrl_reg1 = 0x20; // DR[7:6], PD[3], axes enable[2:0]
constexpr uint8_t ctrl_reg3 = 0x22; // I2_DRDY[3]: data ready on the DRDY pin
constexpr uint8_t ctrl_reg4 = 0x23; // BDU[7], FS[5:4]
constexpr uint8_t status_reg = 0x27;
constexpr uint8_t out_x_l = 0x28;
constexpr uint8_t power_on = 0x08;
constexpr uint8_t xyz_enable = 0x07;
constexpr uint8_t i2_drdy = 0x08;
constexpr uint8_t block_update = 0x80;
constexpr uint8_t zyx_available = 0x08;
} // namespace gyr

namespace pres {
constexpr uint8_t dev = 0x5C;
constexpr uint8_t ctrl_reg1 = 0x20; // PD[7], ODR[6:4]
constexpr uint8_t press_out_xl = 0x28;
constexpr uint8_t power_on = 0x80;
} // namespace pres

namespace light {
constexpr uint8_t dev = 0x44;
constexpr uint8_t command = 0x00; // EN[7], MODE[6], LIGHT[5], RES[3:2], RANGE[1:0]
constexpr uint8_t data_lsb = 0x01;
constexpr uint8_t enable = 0x80;
constexpr uint8_t resolution_mask = 0x0C;
constexpr uint8_t range_mask = 0x03;
constexpr int32_t full_scale_lux[] = {1000, 4000, 16000, 64000};
constexpr unsigned bits_for_resolution[] = {16, 12, 8, 4};
// The last command written, for the conversion of samples.
uint8_t last_command;
} // namespace light

pin drdy_pin(board_sensor chip) {
    switch (chip) {
    case BOARD_SENSOR_ACC: return pins::acc_int1;
    case BOARD_SENSOR_MAG: return pins::mag_drdy;
    default: return pins::gyr_drdy;
    }
}

bool has_drdy_line(board_sensor chip) {
    return chip == BOARD_SENSOR_ACC || chip == BOARD_SENSOR_MAG || chip == BOARD_SENSOR_GYR;
}

int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
int16_t be16(const uint8_t* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }

// Three little-endian axes from the ST chips' X, Y, Z output registers.
bool read_axes(uint8_t dev, uint8_t first_reg, int16_t* xyz) {
    uint8_t raw[6];
    if (!i2c::read_regs(dev, first_reg | auto_increment, raw, sizeof raw)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        xyz[i] = le16(raw + 2 * i);
    }
    return true;
}

bool read_mag(int16_t* xyz) {
    uint8_t raw[6];
    if (!i2c::read_regs(mag::dev, mag::out_x_h, raw, sizeof raw)) {
        return false;
    }
    xyz[0] = be16(raw);
    xyz[1] = be16(raw + 4);
    xyz[2] = be16(raw + 2);
    return true;
}

int32_t light_millilux(uint16_t raw) {
    const uint8_t cmd = light::last_command;
    const int64_t range = light::full_scale_lux[cmd & light::range_mask];
    const unsigned bits = light::bits_for_resolution[(cmd & light::resolution_mask) >> 2];
    return static_cast<int32_t>(int64_t{raw} * range * 1000 >> bits);
}

} // namespace

void board_sensor_config(board_sensor chip, uint32_t config_word) {
    switch (chip) {
    case BOARD_SENSOR_ACC: {
        const auto w = lsm303dlhc_acc_word::unpack(config_word);
        i2c::write_reg(acc::dev, acc::ctrl_reg1, static_cast<uint8_t>(w.rate | acc::xyz_enable));
        i2c::write_reg(acc::dev, acc::ctrl_reg4,
                       static_cast<uint8_t>(w.update | w.scale | acc::high_resolution));
        break;
    }
    case BOARD_SENSOR_MAG: {
        const auto w = lsm303dlhc_mag_word::unpack(config_word);
        i2c::write_reg(mag::dev, mag::cra, static_cast<uint8_t>(w.temp | w.rate));
        i2c::write_reg(mag::dev, mag::crb, w.scale);
        i2c::write_reg(mag::dev, mag::mr, w.mode);
        break;
    }
    case BOARD_SENSOR_GYR: {
        const auto w = l3g4200d_word::unpack(config_word);
        i2c::write_reg(gyr::dev, gyr::ctrl_reg4, static_cast<uint8_t>(w.scale | gyr::block_update));
        i2c::write_reg(gyr::dev, gyr::ctrl_reg1,
                       static_cast<uint8_t>(w.rate | gyr::power_on |
                                            (w.axes_enabled ? gyr::xyz_enable : 0)));
        break;
    }
    case BOARD_SENSOR_PRES:
        i2c::write_reg(pres::dev, pres::ctrl_reg1,
                       static_cast<uint8_t>(pres::power_on | lps331ap_word::unpack(config_word).rate));
        break;
    case BOARD_SENSOR_LIGHT: {
        const auto w = isl29020_word::unpack(config_word);
        // Continuous sampling is the MODE bit at 0; without it the chip stays off.
        light::last_command = w.continuous
                                  ? static_cast<uint8_t>(light::enable | w.light | w.resolution | w.range)
                                  : 0;
        i2c::write_reg(light::dev, light::command, light::last_command);
        break;
    }
    default:
        break;
    }
}

void board_sensor_powerdown(board_sensor chip) {
    switch (chip) {
    case BOARD_SENSOR_ACC: i2c::write_reg(acc::dev, acc::ctrl_reg1, 0); break;
    case BOARD_SENSOR_MAG: i2c::write_reg(mag::dev, mag::mr, mag::mode_sleep); break;
    case BOARD_SENSOR_GYR: i2c::write_reg(gyr::dev, gyr::ctrl_reg1, 0); break;
    case BOARD_SENSOR_PRES: i2c::write_reg(pres::dev, pres::ctrl_reg1, 0); break;
    case BOARD_SENSOR_LIGHT:
        light::last_command = 0;
        i2c::write_reg(light::dev, light::command, 0);
        break;
    default: break;
    }
}

void board_sensor_set_drdy(board_sensor chip, handler_t handler, handler_arg_t arg) {
    if (!has_drdy_line(chip)) {
        return;
    }
    const pin p = drdy_pin(chip);
    const bool on = handler != nullptr;
    // The data-ready signal is routed to its pin on the accelerometer and the
    // gyroscope; the magnetometer's DRDY pin always carries it.
    if (chip == BOARD_SENSOR_ACC) {
        i2c::write_reg(acc::dev, acc::ctrl_reg3, on ? acc::i1_drdy1 : 0);
    } else if (chip == BOARD_SENSOR_GYR) {
        i2c::write_reg(gyr::dev, gyr::ctrl_reg3, on ? gyr::i2_drdy : 0);
    }
    if (on) {
        exti_attach(p, handler, arg);
        exti_unmask(p, true);
    } else {
        exti_unmask(p, false);
    }
}

int board_sensor_drdy(board_sensor chip) {
    if (chip == BOARD_SENSOR_GYR) {
        uint8_t status = 0;
        return i2c::read_regs(gyr::dev, gyr::status_reg, &status, 1) &&
                       (status & gyr::zyx_available)
                   ? 1
                   : 0;
    }
    return has_drdy_line(chip) && pin_read(drdy_pin(chip)) ? 1 : 0;
}

int board_sensor_read_async(board_sensor chip, int16_t* xyz, handler_t done, handler_arg_t arg) {
    int16_t sample[3];
    bool ok = false;
    switch (chip) {
    case BOARD_SENSOR_ACC: ok = read_axes(acc::dev, acc::out_x_l, sample); break;
    case BOARD_SENSOR_MAG: ok = read_mag(sample); break;
    case BOARD_SENSOR_GYR: ok = read_axes(gyr::dev, gyr::out_x_l, sample); break;
    default: break;
    }
    if (!ok) {
        return 1;
    }
    if (xyz != nullptr) {
        for (int i = 0; i < 3; ++i) {
            xyz[i] = sample[i];
        }
    }
    if (done != nullptr) {
        done(arg);
    }
    return 0;
}

int32_t board_sensor_read(board_sensor chip) {
    if (chip == BOARD_SENSOR_PRES) {
        uint8_t raw[3];
        if (!i2c::read_regs(pres::dev, pres::press_out_xl | auto_increment, raw, sizeof raw)) {
            return -1;
        }
        return raw[0] | (raw[1] << 8) | (int32_t{raw[2]} << 16);
    }
    if (chip == BOARD_SENSOR_LIGHT) {
        uint8_t raw[2];
        if (!i2c::read_regs(light::dev, light::data_lsb, raw, sizeof raw)) {
            return -1;
        }
        return light_millilux(static_cast<uint16_t>(raw[0] | (raw[1] << 8)));
    }
    return -1;
}
