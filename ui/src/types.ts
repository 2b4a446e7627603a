// Records exchanged with the core, with the core's own (snake_case) field names.

export type TaskType = 'Ocr' | 'Table' | 'Formula' | 'Chart';
export type FileType = 'Image' | 'Pdf';
export type FileStatus = 'Pending' | 'Processing' | 'Done' | 'Error';
export type ModelVariant = 'f16' | 'q8_0';

export interface PageResult {
  page: number;
  text: string;
  success: boolean;
  error: string | null;
}

export interface BatchFileItem {
  id: string;
  name: string;
  path: string;
  file_type: FileType;
  total_pages: number;
  current_page: number;
  status: FileStatus;
  results: PageResult[];
  error: string | null;
}

/** A file-list entry: the core's item plus, for dropped and pasted images, the image itself. */
export interface BatchEntry extends BatchFileItem {
  preview?: string;
}

export interface OcrResult {
  success: boolean;
  text: string;
  task: TaskType;
  error: string | null;
  duration_ms: number | null;
  history_id?: string;
}

export interface HistoryListItem {
  id: string;
  timestamp: number;
  task: TaskType;
  success: boolean;
  preview: string;
  duration_ms: number | null;
}

export interface BatchFileRecord {
  name: string;
  file_type: FileType;
  image_filename: string;
  success: boolean;
  text: string;
  error: string | null;
  page_count: number;
}

export interface HistoryRecord {
  id: string;
  timestamp: number;
  task: TaskType;
  custom_prompt: string | null;
  success: boolean;
  text: string;
  error: string | null;
  duration_ms: number | null;
  image_filename: string;
  file_count: number;
  files: BatchFileRecord[];
}

export interface ModelInfo {
  variant: ModelVariant;
  filename: string;
  size_bytes: number;
  downloaded: boolean;
  path: string | null;
  partial_bytes: number;
  in_use: boolean;
}

export interface AppSettings {
  auto_load_model: boolean;
  last_loaded_model: ModelVariant | null;
}

export interface ModelLoadProgress {
  progress: number;
  stage: string;
}

export interface OcrProgress {
  progress: number;
  stage: string;
  detail?: string;
}

export interface ModelDownloadProgress {
  variant: ModelVariant;
  progress: number;
  stage: 'connecting' | 'downloading' | 'done' | string;
  downloaded: number;
  total: number;
}
