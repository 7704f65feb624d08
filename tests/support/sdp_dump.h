// A session description reader's records as text, one line per record with
// the fields of its type, so tests and the fuzz target compare whole parses.
#pragma once
#include <string>

#include "source.zqapi/sdp.h"

namespace support {

// Null fields print as (null), so a missing field and an empty one give different dumps.
inline std::string sdp_text(const char *text) { return text != nullptr ? text : "(null)"; }

// The typed fields of one record as " <letter>=" and the values joined with "|", chosen by the
// record's type; a type with no case gives an empty string, so its dump line ends at the raw
// value.
inline std::string sdp_fields(const ts_zqapi_sdp_list *l) {
  // Turns any numeric field into decimal text through std::to_string, whatever its integer or
  // floating type.
  const auto n = [](auto value) { return std::to_string(value); };
  std::string out;
  switch (l->type) {
    case def_zqapi_sdp_type_v:
      return " version=" + n(l->v.version);
    case def_zqapi_sdp_type_o:
      return " o=" + sdp_text(l->o.username) + "|" + sdp_text(l->o.session_id) + "|" +
             sdp_text(l->o.session_version) + "|" + sdp_text(l->o.network_type) + "|" +
             sdp_text(l->o.address_type) + "|" + sdp_text(l->o.address);
    case def_zqapi_sdp_type_s:
    // These five types carry only free text, so they all print the shared text field.
    case def_zqapi_sdp_type_i:
    case def_zqapi_sdp_type_u:
    case def_zqapi_sdp_type_e:
    case def_zqapi_sdp_type_p:
      return " text=" + sdp_text(l->text);
    case def_zqapi_sdp_type_c:
      return " c=" + sdp_text(l->c.network_type) + "|" + sdp_text(l->c.address_type) + "|" +
             sdp_text(l->c.connection_address) + "|" + sdp_text(l->c.address) + "|" + n(l->c.ttl) + "|" +
             n(l->c.address_count);
    case def_zqapi_sdp_type_b:
      return " b=" + sdp_text(l->b.type) + "|" + n(l->b.bandwidth);
    case def_zqapi_sdp_type_t:
      return " t=" + n(l->t.start_time) + "|" + n(l->t.stop_time);
    case def_zqapi_sdp_type_r:
      out = " r=" + n(l->r.repeat_interval) + "|" + n(l->r.active_duration) + "|";
      // Walks the linked offset list with commas between offsets and none after the last, e.g.
      // offsets 0 and 90000 give "0,90000".
      for (auto *o = l->r.offset; o != nullptr; o = o->next) out += n(o->offset) + (o->next != nullptr ? "," : "");
      return out;
    case def_zqapi_sdp_type_z:
      out = " z=";
      // Each adjustment prints as time:offset, with commas between pairs.
      for (auto *z = l->z.list; z != nullptr; z = z->next)
        out += n(z->adjustment_time) + ":" + n(z->offset) + (z->next != nullptr ? "," : "");
      return out;
    case def_zqapi_sdp_type_k:
      return " k=" + sdp_text(l->k.method) + "|" + sdp_text(l->k.key);
    case def_zqapi_sdp_type_a:
      out = " a=" + sdp_text(l->a.name) + "|" + sdp_text(l->a.value);
      // The rtpmap part shows only when a non-null encoding name or a non-zero payload type is
      // present; otherwise an a= record dumps just its name and value.
      if (l->a.rtpmap.encoding_name != nullptr || l->a.rtpmap.payload_type != 0)
        out += " rtpmap=" + n(l->a.rtpmap.payload_type) + "|" + sdp_text(l->a.rtpmap.encoding_name) + "|" +
               n(l->a.rtpmap.clock_rate) + "|" + n(l->a.rtpmap.encoding_parameters) + "|" +
               sdp_text(l->a.rtpmap.extra);
      if (l->a.fmtp.parameters != nullptr || l->a.fmtp.format != 0) {
        out += " fmtp=" + n(l->a.fmtp.format) + "|" + sdp_text(l->a.fmtp.parameters) + "|";
        // Each fmtp parameter prints as <name=value>, so an empty list leaves the text ending at
        // the trailing bar.
        for (auto *f = l->a.fmtp.list; f != nullptr; f = f->next)
          out += "<" + sdp_text(f->name) + "=" + sdp_text(f->value) + ">";
      }
      return out;
    case def_zqapi_sdp_type_m:
      out = " m=" + sdp_text(l->m.media) + "|" + n(l->m.port) + "|" + n(l->m.port_count) + "|" +
            sdp_text(l->m.protocol) + "|" + sdp_text(l->m.formats) + "|";
      for (auto *f = l->m.fmt; f != nullptr; f = f->next) out += n(f->format) + (f->next != nullptr ? "," : "");
      return out;
    default:
      return out;
  }
}

// "<type> <media> <letter>=<raw value>" and the typed fields, per record;
// then the reader's counters.
inline std::string sdp_dump(const ts_zqapi_sdp *sdp) {
  std::string out;
  // One line per record in list order: the type and media numbers, the raw letter=value, then the
  // typed fields.
  for (const ts_zqapi_sdp_list *l = sdp->list; l != nullptr; l = l->next)
    out += std::to_string(l->type) + " " + std::to_string(l->media) + " " + sdp_text(l->letter) + "=" +
           sdp_text(l->value) + sdp_fields(l) + "\n";
  // The counters close the dump, so a change in how many lines or media were dropped changes the
  // text as well.
  out += "lines=" + std::to_string(sdp->line_count) + " media=" + std::to_string(sdp->media_count) +
         " dropped=" + std::to_string(sdp->dropped_lines) + " dropped_media=" + std::to_string(sdp->dropped_media) +
         "\n";
  return out;
}

}  // namespace support
