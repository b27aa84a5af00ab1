// selenium-webdriver has no exports map, so ES modules must name the file itself; its types
// describe the same module under the folder's name.
declare module 'selenium-webdriver/http/index.js' {
  export * from 'selenium-webdriver/http'
}
