/*
 * Turns tuner state into JSON values without asking a box or keeping anything between calls.
 * status_json() is the shared core: boxes_json() nests its object under a tuner, while
 * tuner_status_json() adds the box and tuner to the same flat object. boxes_json() relies on its
 * input listing a box's tuners next to each other.
 */
#include "streams/tuner_json.h"

#include <cstdio>

#include "texts.h"

namespace lumaserve {

namespace {

std::string colour_text(uint32_t argb) {
  // Exactly "#", six digits and the terminator. The mask drops the alpha byte, which would need
  // two digits more: 0xFF12AB34 gives "#12AB34".
  char b[8];
  std::snprintf(b, sizeof b, "#%06X", argb & 0xFFFFFF);
  return b;
}

}  // namespace

std::string use_text(Use use, const std::string &key) {
  switch (use) {
    case Use::stream:
      return "stream " + key;
    case Use::scan:
      return "scan";
    case Use::sweep:
      return "guide " + key;
    case Use::free:
      break;
  }
  return "";
}

nlohmann::json status_json(const lumatuner_tuner_status_t &st) {
  return {
      {"channel", st.ch_text},
      {"lock", st.lock_text},
      {"locked", st.locked != 0},
      {"signal", st.has_signal != 0},
      {"ss", st.ss},
      {"snq", st.snq},
      {"seq", st.seq},
      {"bps", st.bps},
      {"pps", st.pps},
      {"colors",
       {{"ss", colour_text(lumatuner_device_get_tuner_status_ss_color(&st))},
        {"snq", colour_text(lumatuner_device_get_tuner_status_snq_color(&st))},
        {"seq",
         colour_text(lumatuner_device_get_tuner_status_seq_color(&st))}}}};
}

nlohmann::json boxes_json(const std::vector<TunerView> &tuners) {
  // Made an array explicitly, so that no tuners renders as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  const Box *last = nullptr;
  for (const TunerView &v : tuners) {
    // Compared by id and not by address, since each Slot carries its own copy of its Box. A box's
    // "online" comes from the first tuner of its run.
    if (!last || last->id != v.box->id)
      out.push_back({{"id", lt::hex_id(v.box->id)},
                     {"ip", lt::ip_text(v.box->ip)},
                     {"model", v.box->model},
                     {"online", v.online},
                     {"tuners", nlohmann::json::array()}});
    last = v.box;
    nlohmann::json t = {{"tuner", v.tuner},
                        {"held", v.use != Use::free},
                        {"use", use_text(v.use, v.key)},
                        {"clients", v.clients}};
    // A value the box did not give leaves its key out rather than setting it to null.
    if (v.target) t["target"] = *v.target;
    if (v.status) t["status"] = status_json(*v.status);
    out.back()["tuners"].push_back(std::move(t));
  }
  return out;
}

nlohmann::json tuner_status_json(uint32_t box, uint32_t tuner,
                                 const lumatuner_tuner_status_t &status) {
  nlohmann::json j = status_json(status);
  j["box"] = lt::hex_id(box);
  j["tuner"] = tuner;
  return j;
}

nlohmann::json plot_json(uint32_t box, uint32_t tuner,
                         const lumatuner_plot_sample_t *samples, size_t count) {
  // The sample's two numbers become an inner array; with no samples this stays [].
  nlohmann::json points = nlohmann::json::array();
  for (size_t i = 0; i < count; i++)
    points.push_back({samples[i].upper, samples[i].lower});
  return {{"box", lt::hex_id(box)}, {"tuner", tuner}, {"samples", points}};
}

}  // namespace lumaserve
