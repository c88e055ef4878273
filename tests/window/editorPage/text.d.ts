// The fixture text is bundled as a string.
declare module "*.md" {
  const text: string;
  export default text;
}
