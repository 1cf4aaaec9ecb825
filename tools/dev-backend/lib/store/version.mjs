// The update bucket's version file, as the till polls it for a newer release. versionMode picks
// what it finds: the version ("value", sent as set, so a test may publish a number where text is
// due), no file ("missing": 404), or a file that is not JSON ("not-json": labelled as JSON all
// the same, so that the till's parser meets it rather than a content-type check). A server error
// page is a status fault armed through the control API.
import { errorOf } from "./fields.mjs";

function version(ctx, state) {
  switch (state.settings.versionMode) {
    case "missing":
      return ctx.send(404, errorOf("Not Found"));
    case "not-json":
      return ctx.send(200, `version = ${state.settings.version}\n`, { "Content-Type": "application/json" });
    default:
      return ctx.send(200, { version: state.settings.version });
  }
}

export const versionRoutes = [{ method: "GET", path: "/latest/version.json", token: false, handle: version }];
