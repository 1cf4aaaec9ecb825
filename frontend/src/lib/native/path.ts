import { invoke } from "./invoke";

// Base folder 14 is the application data folder, the one `ensure_app_data_dir` creates.
const APP_DATA_DIR = 14;

export const resolveAppDataDir = () => invoke<string>("plugin:path|resolve_directory", { directory: APP_DATA_DIR });

export const joinPath = (...paths: string[]) => invoke<string>("plugin:path|join", { paths });
