/** The installer last uploaded, as the upload area shows it. */
export interface UploadedFile {
  name: string
  sizeText: string
  sha256: string
}
